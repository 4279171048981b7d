"""--render-decoy on the real binary (target checks, marker, the five files and the report
line), and the site's identity: one relay identity and host give the same site in every
process and in the rendered files; another host gives another site.
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import decoy_http as d  # noqa: E402

FILES = ("index.html", "assets/style.css", "favicon.svg", "404.html", "robots.txt")
KINDS = ("Webmail", "Nas", "Photos", "Cloud", "Code")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class RenderDecoy(h.RelayTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="morvi-render-")
        self.key = os.path.join(self.dir, "relay_identity.key")
        self.config = self.write_config("server.toml", self.key)
        status, _, err = h.run_cli(["--config", self.config, "--init-relay-identity"])
        self.assertEqual(status, 0, err)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_config(self, name, key, extra=""):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write('[server]\nwebsocket_path = "/ws"\nrelay_identity_path = "%s"\n%s' % (key, extra))
        return path

    def render(self, target, *extra, config=None):
        return h.run_cli(["--config", config or self.config, "--render-decoy", target] + list(extra), cwd=self.dir)

    def assert_rendered(self, directory):
        self.assertEqual(read(os.path.join(directory, ".decoy-rendered")), b"1\n")
        site = {name: read(os.path.join(directory, name)) for name in FILES}
        for name, content in site.items():
            self.assertGreater(len(content), 0, name)
            self.assertNotIn(b"{{", content, name)
        # No temporary file is left behind.
        leftovers = [n for _, _, names in os.walk(directory) for n in names if ".tmp" in n]
        self.assertEqual(leftovers, [])
        return site

    def assert_refused(self, result, message, wrapped=True):
        status, out, err = result
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        prefix = "Error: --render-decoy failed: " if wrapped else "Error: "
        self.assertIn(prefix + message + "\n", err)

    def test_into_a_missing_nested_directory_then_again(self):
        status, out, err = self.render("out/site", "--host", "mail.example.org")
        self.assertEqual(status, 0, err)
        kind = out.split(" ")[2]
        self.assertIn(kind, KINDS)
        self.assertEqual(out, "wrote a %s decoy site for mail.example.org into out/site\n" % kind)
        site = self.assert_rendered(os.path.join(self.dir, "out", "site"))
        # The page's body class names the kind.
        self.assertIn(('<body class="%s"' % kind.lower()).encode(), site["index.html"])
        # A second run into the marked directory replaces the files with the same ones.
        with open(os.path.join(self.dir, "out", "site", "robots.txt"), "wb") as f:
            f.write(b"stale")
        self.assertEqual(self.render("out/site", "--host", "mail.example.org")[0], 0)
        self.assertEqual(self.assert_rendered(os.path.join(self.dir, "out", "site")), site)

    def test_into_an_empty_and_a_marked_directory(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        self.assertEqual(self.render(empty)[0], 0)
        self.assert_rendered(empty)
        marked = os.path.join(self.dir, "marked")
        os.makedirs(marked)
        with open(os.path.join(marked, ".decoy-rendered"), "w") as f:
            f.write("1\n")
        with open(os.path.join(marked, "extra.txt"), "w") as f:
            f.write("kept")
        status, out, err = self.render(marked)
        self.assertEqual(status, 0, err)
        self.assertTrue(out.endswith(" decoy site for this relay (no host name) into %s\n" % marked), out)
        self.assert_rendered(marked)
        self.assertEqual(read(os.path.join(marked, "extra.txt")), b"kept")

    def test_refused_targets_are_left_untouched(self):
        foreign = os.path.join(self.dir, "foreign")
        os.makedirs(foreign)
        with open(os.path.join(foreign, "notes.txt"), "w") as f:
            f.write("mine")
        fake_marker = os.path.join(self.dir, "fake-marker")
        os.makedirs(os.path.join(fake_marker, ".decoy-rendered"))  # a directory is no marker
        real = os.path.join(self.dir, "real")
        os.makedirs(real)
        link = os.path.join(self.dir, "link")
        os.symlink(real, link)
        plain_file = os.path.join(self.dir, "plain-file")
        with open(plain_file, "w") as f:
            f.write("x")
        cases = [
            (foreign, foreign + " is not empty and was not rendered by --render-decoy; refusing to touch it"),
            (fake_marker, fake_marker + " is not empty and was not rendered by --render-decoy; refusing to touch it"),
            (link, link + " is a symlink; give the real directory"),
            (link + "/", link + "/ is a symlink; give the real directory"),
            ("link", "link is a symlink; give the real directory"),
            (plain_file, plain_file + " is not a directory"),
        ]
        for target, message in cases:
            with self.subTest(target=target):
                self.assert_refused(self.render(target), message)
        self.assertEqual(os.listdir(foreign), ["notes.txt"])
        self.assertEqual(os.listdir(real), [])

    def test_symlinked_sub_directory_is_not_followed(self):
        target = os.path.join(self.dir, "out")
        real = os.path.join(self.dir, "elsewhere")
        os.makedirs(target)
        os.makedirs(real)
        with open(os.path.join(target, ".decoy-rendered"), "w") as f:
            f.write("1\n")
        os.symlink(real, os.path.join(target, "assets"))
        self.assert_refused(self.render(target),
                            target + "/assets is not a plain directory (symlinks are not followed)")
        self.assertEqual(os.listdir(real), [])
        # The files before it in the site's order are written; the marker allows a retry.
        self.assertTrue(os.path.isfile(os.path.join(target, "index.html")))

    def test_missing_key_writes_nothing(self):
        missing = os.path.join(self.dir, "none.key")
        config = self.write_config("nokey.toml", missing)
        target = os.path.join(self.dir, "never")
        message = ("relay identity key missing at %s; run `morvi-server -c %s --init-relay-identity` once to create "
                   "it (a new key makes every client that pinned this relay refuse it)" % (missing, config))
        self.assert_refused(self.render(target, config=config), message, wrapped=False)
        self.assertFalse(os.path.exists(target))
        self.assertFalse(os.path.exists(missing))

    def test_host_sources_and_their_canonical_form(self):
        sites = {}
        for label, extra_args, config_extra, shown in [
            ("plain", ["--host", "mail.example.org"], "", "mail.example.org"),
            ("messy", ["--host", "  MAIL.Example.ORG.. "], "", "mail.example.org"),
            ("config", [], '\n[server.decoy]\nhost = "Mail.Example.Org."\n', "mail.example.org"),
            ("cli-wins", ["--host", "other.example.org"], '\n[server.decoy]\nhost = "mail.example.org"\n',
             "other.example.org"),
            ("none", [], "", "this relay (no host name)"),
            ("dots", ["--host", "..."], "", "this relay (no host name)"),
        ]:
            config = self.write_config(label + ".toml", self.key, config_extra)
            status, out, err = self.render(label, *extra_args, config=config)
            self.assertEqual(status, 0, err)
            self.assertIn(" decoy site for %s into %s\n" % (shown, label), out)
            sites[label] = self.assert_rendered(os.path.join(self.dir, label))
        self.assertEqual(sites["plain"], sites["messy"])
        self.assertEqual(sites["plain"], sites["config"])
        self.assertEqual(sites["none"], sites["dots"])
        self.assertNotEqual(sites["plain"]["index.html"], sites["cli-wins"]["index.html"])
        self.assertNotEqual(sites["plain"]["index.html"], sites["none"]["index.html"])


class SameSiteAcrossProcesses(h.RelayTestCase):
    """Two servers with one relay identity and one host serve the same bytes; another host,
    another site. The rendered files of that identity and host are those bytes too."""

    def test_site_depends_only_on_identity_and_host(self):
        first = h.DevRelay(extra_toml='\n[server.decoy]\nhost = "files.example.net"\n')
        servers = []
        try:
            key = os.path.join(first.dir, "relay_identity.key")
            pages = {}
            for label, host in [("same", "FILES.example.net."), ("other", "photos.example.net")]:
                port = h.free_port()
                config = os.path.join(first.dir, label + ".toml")
                with open(config, "w") as f:
                    f.write('[server]\nbind_addr = "127.0.0.1:%d"\ndev_origin = "ws://127.0.0.1:%d"\n'
                            'websocket_path = "/ws"\nrelay_identity_path = "%s"\n[server.metrics]\nenabled = false\n'
                            '[server.decoy]\nhost = "%s"\n' % (port, port, key, host))
                server = h.ServerProcess(["--config", config, "--no-tls"])
                servers.append(server)
                self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
                pages[label] = {t: d.request(port, t).body for t in ("/", "/assets/style.css", "/nope")}
            here = {t: d.request(first.port, t).body for t in ("/", "/assets/style.css", "/nope")}
            self.assertEqual(here, pages["same"])
            self.assertNotEqual(here["/"], pages["other"]["/"])
            out_dir = os.path.join(first.dir, "rendered")
            status, _, err = h.run_cli(["--config", first.config_path, "--render-decoy", out_dir])
            self.assertEqual(status, 0, err)
            self.assertEqual(read(os.path.join(out_dir, "index.html")), here["/"])
            self.assertEqual(read(os.path.join(out_dir, "assets", "style.css")), here["/assets/style.css"])
            self.assertEqual(read(os.path.join(out_dir, "404.html")), here["/nope"])
        finally:
            for server in servers:
                server.stop()
            first.close()


if __name__ == "__main__":
    unittest.main()
