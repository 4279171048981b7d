/*
 * Holds the raw texts of the decoy site: a sign-in page and a style addition for each kind, and
 * the 404 page, base style, favicon, robots text and login script that the kinds share.
 * kKindMaterials ties each kind to its names, taglines, page and style. Two notations mark the
 * gaps: named marks such as {{BRAND}} in whole documents, where CSS and script are full of single
 * braces, and numbered ones such as {0} in the short footer and logo snippets. Each mark has to be
 * replaced before a text is served, or the visitor sees it.
 */
#include "decoy/decoy_templates.hpp"

namespace morvi::decoy {
namespace {

// Every page is a complete sign-in page: it loads only the site's own favicon and style
// sheet, and its form is never submitted (the script below fakes a failed sign-in).

constexpr std::string_view kWebmailPage = R"TPL(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{{BRAND}} - Sign in to your mailbox</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="stylesheet" href="/assets/style.css">
</head>
<body class="webmail">
<main class="center">
<div class="card">
<div class="brand">{{LOGO_SVG}}<h1>{{BRAND}}</h1></div>
<h2>Sign in to your mailbox</h2>
<p class="muted">{{TAGLINE}}</p>
<form id="login-form" autocomplete="on" onsubmit="return false;">
<div class="field">
<label for="username">Email address</label>
<input type="text" id="username" name="username" autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus>
</div>
<div class="field">
<label for="password">Password</label>
<input type="password" id="password" name="password" autocomplete="current-password" required>
</div>
<button type="submit" id="login-btn" class="btn">Sign in</button>
<div id="login-error" class="error" role="alert"></div>
</form>
<div class="links"><a href="#">Forgot your password?</a><a href="#">Help</a></div>
</div>
<p class="footer">{{FOOTER}}</p>
</main>
<script>
{{LOGIN_JS}}
</script>
</body>
</html>
)TPL";

// Uses three marks that the other pages lack: MODEL, BAYS and FIRMWARE. MODEL stands in the title,
// the device table and the footer, and FIRMWARE in the table and the footer, so every occurrence
// must be replaced, not just the first. The page adds the word NAS after BAYS itself: "4-bay"
// reads "4-bay NAS".
constexpr std::string_view kNasPage = R"TPL(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{{BRAND}} {{MODEL}} - Sign in</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="stylesheet" href="/assets/style.css">
</head>
<body class="nas">
<div class="split">
<aside class="panel">
<div class="panel-inner">
<div class="brand">{{LOGO_SVG}}<h1>{{BRAND}}</h1></div>
<p class="tagline">{{TAGLINE}}</p>
<table class="device">
<tr><th>Model</th><td>{{MODEL}}</td></tr>
<tr><th>Configuration</th><td>{{BAYS}} NAS</td></tr>
<tr><th>System status</th><td>Healthy</td></tr>
<tr><th>Software</th><td>{{FIRMWARE}}</td></tr>
</table>
</div>
</aside>
<main class="side">
<div class="box">
<h2>Sign in</h2>
<p class="muted">Sign in with an administrator account to manage this device.</p>
<form id="login-form" onsubmit="return false;">
<div class="field">
<label for="username">Username</label>
<input type="text" id="username" name="username" autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus>
</div>
<div class="field">
<label for="password">Password</label>
<input type="password" id="password" name="password" autocomplete="current-password" required>
</div>
<button type="submit" id="login-btn" class="btn">Sign in</button>
<div id="login-error" class="error" role="alert"></div>
</form>
<p class="footer">{{MODEL}} &middot; {{FIRMWARE}}</p>
<p class="footer">{{FOOTER}}</p>
</div>
</main>
</div>
<script>
{{LOGIN_JS}}
</script>
</body>
</html>
)TPL";

// The twelve empty spans are pure decoration, coloured by kPhotosStyle and hidden from screen
// readers by aria-hidden. Their number matters to that style, which lays them out in four columns,
// giving three full rows, and colours them by position.
constexpr std::string_view kPhotosPage = R"TPL(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{{BRAND}} - Sign in to your library</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="stylesheet" href="/assets/style.css">
</head>
<body class="photos">
<div class="mosaic" aria-hidden="true"><span></span><span></span><span></span><span></span><span></span><span></span><span></span><span></span><span></span><span></span><span></span><span></span></div>
<main class="center">
<div class="card">
<div class="brand">{{LOGO_SVG}}<h1>{{BRAND}}</h1></div>
<h2>Welcome back</h2>
<p class="muted">{{TAGLINE}}</p>
<form id="login-form" onsubmit="return false;">
<div class="field">
<label for="username">Username or email</label>
<input type="text" id="username" name="username" autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus>
</div>
<div class="field">
<label for="password">Password</label>
<input type="password" id="password" name="password" autocomplete="current-password" required>
</div>
<button type="submit" id="login-btn" class="btn">Sign in</button>
<div id="login-error" class="error" role="alert"></div>
</form>
<div class="links"><a href="#">Forgot password?</a><a href="#">Shared album link</a></div>
</div>
<p class="footer">{{FOOTER}}</p>
</main>
<script>
{{LOGIN_JS}}
</script>
</body>
</html>
)TPL";

// The tagline shares its paragraph with the storage sentence, so a tagline for this kind must end
// with its own full stop. FREE_GB takes the bare number because the unit is written here: 15 gives
// "New accounts start with 15 GB of free storage." The brand stands outside the card, so the base
// rule for a brand inside a card does not reach it and kCloudStyle sets its margin.
constexpr std::string_view kCloudPage = R"TPL(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{{BRAND}} - Sign in</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="stylesheet" href="/assets/style.css">
</head>
<body class="cloud">
<main class="center">
<div class="brand big">{{LOGO_SVG}}<h1>{{BRAND}}</h1></div>
<div class="card">
<h2>Sign in</h2>
<p class="muted">{{TAGLINE}} New accounts start with {{FREE_GB}} GB of free storage.</p>
<form id="login-form" onsubmit="return false;">
<div class="field">
<label for="username">Email or username</label>
<input type="text" id="username" name="username" autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus>
</div>
<div class="field">
<label for="password">Password</label>
<input type="password" id="password" name="password" autocomplete="current-password" required>
</div>
<button type="submit" id="login-btn" class="btn">Sign in</button>
<div id="login-error" class="error" role="alert"></div>
</form>
<div class="links"><a href="#">Forgot password?</a><a href="#">Create account</a></div>
</div>
<p class="footer">{{FOOTER}}</p>
</main>
<script>
{{LOGIN_JS}}
</script>
</body>
</html>
)TPL";

// BRAND occurs three times here: in the title, the top bar and the heading. VERSION is a mark of
// this page alone and shares the footer line with FOOTER.
constexpr std::string_view kCodePage = R"TPL(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Sign in - {{BRAND}}</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="stylesheet" href="/assets/style.css">
</head>
<body class="code">
<header class="topbar">
<div class="brand">{{LOGO_SVG}}<h1>{{BRAND}}</h1></div>
<nav><a href="#">Explore</a><a href="#">Help</a><a href="#">Register</a></nav>
</header>
<main class="center">
<div class="card">
<h2>Sign in to {{BRAND}}</h2>
<p class="muted">{{TAGLINE}}</p>
<form id="login-form" onsubmit="return false;">
<div class="field">
<label for="username">Username or email address</label>
<input type="text" id="username" name="username" autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus>
</div>
<div class="field">
<label for="password">Password</label>
<input type="password" id="password" name="password" autocomplete="current-password" required>
</div>
<button type="submit" id="login-btn" class="btn">Sign in</button>
<div id="login-error" class="error" role="alert"></div>
</form>
<div class="links"><a href="#">Forgot password?</a><a href="#">Register a new account</a></div>
</div>
<p class="footer">{{FOOTER}} &middot; {{VERSION}}</p>
</main>
<script>
{{LOGIN_JS}}
</script>
</body>
</html>
)TPL";

// Links start with "/" because this page can answer a request at any depth: under "/a/b", a
// relative "assets/style.css" would resolve to "/a/assets/style.css" and miss. It has no form, so
// it must not take the login script, which would fail on the absent button. The body carries no
// kind class either, so rules starting with body.webmail and the like pass it by and the base
// background shows.
constexpr std::string_view kNotFoundPageText = R"TPL(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Page not found - {{BRAND}}</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="stylesheet" href="/assets/style.css">
</head>
<body>
<main class="center nf">
<div class="card">
<div class="brand">{{LOGO_SVG}}<h1>{{BRAND}}</h1></div>
<p class="code">404</p>
<h2>Page not found</h2>
<p class="muted">The page you asked for does not exist or has moved.</p>
<div class="links"><a href="/">Back to sign in</a></div>
</div>
<p class="footer">{{FOOTER}}</p>
</main>
</body>
</html>
)TPL";

// Goes on top of kBaseStyle. The body class makes the first selector more specific than the plain
// body rule, so this background wins whichever text comes first. The card keeps its base border
// and only gains a shadow.
constexpr std::string_view kWebmailStyle = R"TPL(body.webmail{background:linear-gradient(180deg,#eef2f7,#f8f9fb)}
.webmail .card{box-shadow:0 8px 30px rgba(20,30,50,.08)}
)TPL";

// Places the device panel and the sign-in box side by side, the panel slightly wider. Up to 760px
// they stack, and the tagline and device table disappear so that the form stays near the top;
// model and firmware can still be read in the footer. The media rule must stay last: it adds no
// specificity, so an earlier position would let the plain .panel and .device rules override it.
constexpr std::string_view kNasStyle = R"TPL(body.nas{background:#f5f6f8}
.split{display:flex;min-height:100vh}
.panel{flex:1.05;display:flex;align-items:center;justify-content:center;padding:3rem;background:linear-gradient(165deg,#101823,#1b2634);color:#dbe2ea}
.panel-inner{width:100%;max-width:330px}
.panel .brand h1{color:#f3f6f9}
.tagline{margin-top:1rem;color:#94a1b0;font-size:.9rem}
.device{width:100%;margin-top:2rem;border-collapse:collapse;font-size:.86rem}
.device tr{border-top:1px solid rgba(255,255,255,.12)}
.device th{padding:.7rem 0;text-align:left;font-weight:400;color:#8d99a8}
.device td{padding:.7rem 0;text-align:right;font-weight:500;color:#eef2f6}
.side{flex:1;display:flex;align-items:center;justify-content:center;padding:3rem 1.5rem}
.box{width:100%;max-width:352px}
.box .footer{margin-top:1.2rem}
@media (max-width:760px){.split{flex-direction:column}.panel{flex:none;justify-content:flex-start;padding:1rem 1.25rem}.tagline,.device{display:none}}
)TPL";

// The nth-child rules are equally specific, so the later one wins where they overlap. Tile 9
// matches 3n and 4n+1 and takes #d8dee9; tile 5 matches 4n+1 and 5n and takes #88c0d0. Tiles 2, 4,
// 8 and 11 match none and show the accent colour. The mosaic is fixed and fills the window, so
// .center needs its position and z-index to be painted above it.
constexpr std::string_view kPhotosStyle = R"TPL(body.photos{background:#1c1f26}
.mosaic{position:fixed;inset:0;z-index:0;display:grid;grid-template-columns:repeat(4,1fr);gap:6px;padding:6px;opacity:.55}
.mosaic span{background:var(--accent);border-radius:6px}
.mosaic span:nth-child(3n){background:#3b4252}
.mosaic span:nth-child(4n+1){background:#d8dee9}
.mosaic span:nth-child(5n){background:#88c0d0}
.mosaic span:nth-child(7n){background:#b48ead}
.photos .center{position:relative;z-index:1}
.photos .footer{color:#d8dee9}
)TPL";

// The big brand needs both classes in its selector to outweigh the base size for .brand h1. The
// card swaps its base border for a shadow.
constexpr std::string_view kCloudStyle = R"TPL(body.cloud{background:linear-gradient(160deg,#f2f6fb,#e6edf6)}
.brand.big{margin-bottom:1.4rem}
.brand.big h1{font-size:1.6rem}
.cloud .card{border:0;box-shadow:0 10px 36px rgba(30,60,100,.12)}
)TPL";

// The svg rule overrides the 40-pixel width and height written in the logos, and their viewBox
// scales the drawing down to 28. The 56px taken off the centre's height makes room for the bar:
// 28px of logo plus twice .8rem of padding is 53.6px at a 16px root size. Without it the page
// would always scroll.
constexpr std::string_view kCodeStyle = R"TPL(body.code{background:#f6f8fa}
.topbar{display:flex;align-items:center;justify-content:space-between;padding:.8rem 1.4rem;background:#1f2328;color:#fff}
.topbar .brand h1{font-size:1.05rem}
.topbar .brand svg{width:28px;height:28px}
.topbar nav a{margin-left:1.2rem;color:#d0d7de;font-size:.88rem}
.code .center{min-height:calc(100vh - 56px)}
.code .card{border-radius:6px}
)TPL";

}  // namespace

// Rows follow the DecoySiteKind values, 0 for webmail up to 4 for code, so a kind's number is its
// index and a swapped row would pair a kind with another's page. Each row gives twelve names, five
// taglines, the page and the style. Site choices come from a seeded stream, so reordering or
// resizing a list can give an existing seed a different site.
const std::array<KindMaterial, 5> kKindMaterials = {{
    {{"Postwick Mail", "Larkspur Mail", "Inkwell Mail", "Tallow Mail", "Marrow Post", "Sundial Mail",
      "Quillfeather Mail", "Brindle Mail", "Fenwick Post", "Wickerlane Mail", "Hollin Mail", "Pennant Post"},
     {"Email that stays out of your way.", "Your inbox, wherever you are.", "Simple, dependable email.",
      "All your mail in one place.", "Fast email for busy people."},
     kWebmailPage,
     kWebmailStyle},
    {{"Kelvane Storage", "Ostrel Vault", "Brackwater NAS", "Tessarok Systems", "Hobnail Storage", "Variel Disk",
      "Dunmore Stor", "Cindra NAS", "Pellam Systems", "Orrin Station", "Gantry Storage", "Marlow Vault"},
     {"Your data on your own hardware.", "Storage you control.", "Network storage, simplified.",
      "All your files, always at hand.", "Reliable storage for home and office."},
     kNasPage,
     kNasStyle},
    {{"Foxglove Photos", "Tumble Gallery", "Thistle Album", "Lantern Roll", "Pebbleframe", "Moth Gallery",
      "Orchard Photos", "Kiln Album", "Tarn Photos", "Fieldnote Photos", "Quarry Gallery", "Wren Album"},
     {"Every photo in one home.", "Keep the moments that matter.", "Your library, neatly organised.",
      "A quiet place for your pictures.", "Albums for the whole family."},
     kPhotosPage,
     kPhotosStyle},
    {{"Skerry Drive", "Cobalt Meadow", "Hearth Sync", "Plover Cloud", "Driftwood Files", "Anvilbox",
      "Tamarind Drive", "Ketch Cloud", "Burrow Files", "Saltmarsh Sync", "Rookery Drive", "Gable Cloud"},
     {"Files that follow you.", "Work from anywhere.", "One drive for everything.", "Sync, share, done.",
      "Your files, always in reach."},
     kCloudPage,
     kCloudStyle},
    {{"Cairnforge", "Tinderbox Git", "Lathe Code", "Bramble Forge", "Pylon Git", "Hasp Code", "Oxbow Git",
      "Wattle Forge", "Ferrule Code", "Anneal Git", "Rivet Forge", "Mortise Code"},
     {"Git hosting without the noise.", "Where your team builds.", "Review, merge, repeat.",
      "Plain tooling for small teams.", "Issues and code in one place."},
     kCodePage,
     kCodeStyle},
}};

// Full CSS colours including the "#", fit for a style value as well as an SVG fill. White text is
// laid over them on the button, the favicon and some logos, so a new entry has to be dark enough
// to read against. An index from draw_mod(14), say 15 % 14 = 1, picks "#1d4ed8". Adding a colour
// means raising the array size too; a size larger than the list compiles and leaves blank entries.
const std::array<std::string_view, 14> kAccentColours = {
    "#2563eb", "#1d4ed8", "#0d9488", "#0e7490", "#059669", "#4d7c0f", "#b45309",
    "#c2410c", "#b91c1c", "#be185d", "#7c3aed", "#4f46e5", "#475569", "#0f766e"};

// Values for the DISALLOW mark of kRobotsTemplate. The paths match none of the names in
// kDecoyFileNames, and robots rules match by prefix, so "/admin/" covers everything below that
// directory.
const std::array<std::string_view, 4> kRobotsPaths = {"/admin/", "/internal/", "/settings/", ""};

// Each template takes the same two arguments in the same order, so they are interchangeable: A and
// B turn the second into "&copy; A B Ltd." The texts contain HTML entities and must reach the page
// unescaped.
const std::array<std::string_view, 3> kFooterTemplates = {
    "&copy; {0} {1}. All rights reserved.", "&copy; {0} {1} Ltd.",
    "&copy; {0} {1} &middot; Privacy &middot; Terms"};

// Argument {0} is the colour, {1} the font family and {2} the lettering; the last logo draws three
// bars and uses only {0}. The family lands inside a double-quoted attribute, so it must not
// contain double quotes itself. An SVG text's y is its baseline, so each letter sits about a third
// of its size below the middle at 20: for size 20 that is 20 + 0.35 * 20 = 27. A logo with another
// font size needs a new y. The ring's radius 18 and stroke 4 reach exactly 20, the edge of the
// box.
const std::array<std::string_view, 4> kLogoTemplates = {
    R"(<svg width="40" height="40" viewBox="0 0 40 40" aria-hidden="true"><rect width="40" height="40" rx="10" fill="{0}"/><text x="20" y="27" text-anchor="middle" font-family="{1}" font-size="20" font-weight="700" fill="#fff">{2}</text></svg>)",
    R"(<svg width="40" height="40" viewBox="0 0 40 40" aria-hidden="true"><circle cx="20" cy="20" r="18" fill="none" stroke="{0}" stroke-width="4"/><text x="20" y="26" text-anchor="middle" font-family="{1}" font-size="17" font-weight="700" fill="{0}">{2}</text></svg>)",
    R"(<svg width="40" height="40" viewBox="0 0 40 40" aria-hidden="true"><polygon points="20,3 35,11.5 35,28.5 20,37 5,28.5 5,11.5" fill="{0}"/><text x="20" y="26" text-anchor="middle" font-family="{1}" font-size="16" font-weight="700" fill="#fff">{2}</text></svg>)",
    R"(<svg width="40" height="40" viewBox="0 0 40 40" aria-hidden="true"><rect width="40" height="40" rx="8" fill="{0}"/><rect x="9" y="10" width="22" height="5" rx="2.5" fill="#fff"/><rect x="9" y="18" width="16" height="5" rx="2.5" fill="#fff" opacity=".8"/><rect x="9" y="26" width="10" height="5" rx="2.5" fill="#fff" opacity=".6"/></svg>)",
};

const std::array<std::string_view, 5> kNasModelPrefixes = {"KV", "VZ", "NB", "ZR", "HX"};
// A suffix brings its own spacing: " II" starts with a blank, while "+" and "se" follow the
// preceding text directly.
const std::array<std::string_view, 5> kNasModelSuffixes = {"+", "j", "se", " II", ""};
// Written to stand before the word NAS in the device table of kNasPage.
const std::array<std::string_view, 4> kNasBays = {"2-bay", "4-bay", "5-bay", "8-bay"};
// Bare numbers, since kCloudPage supplies the unit.
const std::array<std::uint32_t, 4> kCloudFreeGigabytes = {5, 10, 15, 20};

// ACCENT is filled in once, as a custom property, and the other rules here and in the kind styles
// read it through var(--accent). Border-box sizing keeps the inputs, which are 100% wide and
// padded, inside their card. The .error box starts hidden and stays so until the login script sets
// an inline display, which outranks this rule.
const std::string_view kBaseStyle = R"TPL(:root{--accent:{{ACCENT}};--text:#1f2933;--muted:#64707d;--border:#d5dae0;--bg:#f4f5f7;--radius:8px}
*{margin:0;padding:0;box-sizing:border-box}
body{min-height:100vh;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:var(--text);background:var(--bg);-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}
a{color:var(--accent);text-decoration:none}
a:hover{text-decoration:underline}
.brand{display:flex;align-items:center;gap:.7rem}
.brand h1{font-size:1.25rem;font-weight:700}
h2{font-size:1.35rem;font-weight:700;margin-bottom:.4rem}
.card .brand{margin-bottom:1.5rem}
.field{margin-top:1rem}
.field label{display:block;margin-bottom:.35rem;font-size:.82rem;font-weight:600}
.field input{width:100%;padding:.65rem .8rem;border:1px solid var(--border);border-radius:var(--radius);background:#fff;font:inherit;color:inherit}
.field input:focus{outline:2px solid var(--accent);outline-offset:1px}
.btn{display:block;width:100%;min-height:44px;margin-top:1.4rem;border:0;border-radius:var(--radius);background:var(--accent);color:#fff;font:inherit;font-weight:600;cursor:pointer}
.btn:hover{filter:brightness(.94)}
.btn:disabled{opacity:.7;cursor:default}
.error{display:none;margin-top:1rem;padding:.6rem .8rem;border:1px solid #f5caca;border-radius:var(--radius);background:#fef2f2;color:#b3261e;font-size:.85rem}
.muted{font-size:.88rem;color:var(--muted)}
.footer{margin-top:2rem;color:#8a94a0;font-size:.78rem;text-align:center}
.card{width:100%;max-width:380px;padding:2rem;border:1px solid var(--border);border-radius:12px;background:#fff}
.center{min-height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;padding:2rem 1rem}
.links{display:flex;justify-content:space-between;margin-top:1rem;font-size:.85rem}
.nf .code{margin-bottom:.4rem;font-size:2.8rem;font-weight:700;line-height:1.1;color:var(--accent)}
)TPL";

// A view of a literal, which lives as long as the program, so it can be kept or copied without
// care for lifetime.
const std::string_view kNotFoundPage = kNotFoundPageText;

// Served as a file of its own, so unlike the inline logos it needs the xmlns attribute, and it
// takes ACCENT directly because the page's custom properties do not reach into it. LETTER becomes
// XML text, so a "<" or "&" there would have to be escaped. The baseline follows the same
// reckoning as in the logos: 16 + 0.35 * 17 is about 22.
const std::string_view kFavicon =
    R"TPL(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32"><rect width="32" height="32" rx="8" fill="{{ACCENT}}"/><text x="16" y="22" text-anchor="middle" font-family="Helvetica,Arial,sans-serif" font-size="17" font-weight="700" fill="#fff">{{LETTER}}</text></svg>
)TPL";

// With "/admin/" the second line becomes "Disallow: /admin/". The line break after the mark
// belongs to the template, so the value must not bring one.
const std::string_view kRobotsTemplate = "User-agent: *\nDisallow: {{DISALLOW}}\n";

// Runs as soon as it is parsed, so its mark has to come after the form, and a page using it needs
// the ids login-form, login-btn and login-error. Cancelling the submit matters: the form has no
// action or method, so the browser would otherwise reload the page with both fields in the query
// string. The fields are never read; after 700 ms any input gets the same error. The old error is
// hidden first, so a second try visibly fails anew, and the disabled button blocks another click
// meanwhile. The button text is saved at the start because it is overwritten during the wait.
const std::string_view kLoginScript = R"TPL((function () {
  var form = document.getElementById("login-form");
  var button = document.getElementById("login-btn");
  var alertBox = document.getElementById("login-error");
  var label = button.textContent;
  form.addEventListener("submit", function (event) {
    event.preventDefault();
    alertBox.style.display = "none";
    button.disabled = true;
    button.textContent = "Signing in...";
    setTimeout(function () {
      button.disabled = false;
      button.textContent = label;
      alertBox.textContent = "Incorrect username or password.";
      alertBox.style.display = "block";
    }, 700);
  });
})();
)TPL";

}  // namespace morvi::decoy
