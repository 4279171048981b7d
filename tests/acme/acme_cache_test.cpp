// The ACME disk cache (file names, atomic writes, directory preparation) and the event
// task's classification: rate limits, retry-after, the WARN lines and the hints.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "acme/acme_cache.hpp"
#include "acme/acme_client.hpp"
#include "acme/acme_event_task.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "tests/acme/acme_oracle.hpp"
#include "tests/support/fifo_wait_guard.hpp"
#include "tests/support/temp_dir.hpp"
#include "tls/cert_expiry.hpp"

namespace morvi::acme {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing::run_acme_oracle;
using testing_support::TempDir;

// Tests the ACME disk cache and the event log against real files in temporary directories. File
// names are compared with an external oracle, the plain read and write functions are called
// directly, and DiskAcmeCache runs the same storage through coroutines whose blocking work happens
// on detached threads. Directory preparation and the event log are judged by captured log records
// too, so those tests clear the capture before a step whose output must be seen alone. Event order
// matters there: a deployed certificate changes how later errors are worded. mode_of uses lstat,
// so a symbolic link would report its own mode, not its target's.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The oracle gets the same prefix, extension, directory URL and parts as the function under test,
// so the two must agree on how the parts are fed to the hash, not just on the layout of the name.
TEST(AcmeCacheFileName, MatchesHashlibForDomainsContactsAndDirectories) {
  const std::string prod(kLetsEncryptProductionDirectory);
  const std::string staging(kLetsEncryptStagingDirectory);
  struct Case {
    std::string prefix, ext, url;
    std::vector<std::string> parts;
  };
  // The pair {a, b} and {ab} would collide if the parts were joined with no boundary between them.
  // The account cases cover an empty contact list and a contact with a two-byte UTF-8 character,
  // whose bytes must reach the hash unchanged.
  const Case cases[] = {
      {"cert", "pem", prod, {"relay.example.org"}},
      {"cert", "pem", staging, {"relay.example.org"}},
      {"cert", "pem", prod, {"a", "b"}},
      {"cert", "pem", prod, {"ab"}},
      {"account", "der", prod, {}},
      {"account", "der", staging, {"mailto:ops@example.org", "mailto:b\xc3\xa9@example.org"}},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    std::vector<std::string> args{"cachename", c.prefix, c.ext, c.url};
    args.insert(args.end(), c.parts.begin(), c.parts.end());
    const auto expected = run_acme_oracle(args);
    ASSERT_TRUE(expected);
    const std::string name = acme_cache_file_name(c.prefix, c.parts, c.ext, c.url);
    EXPECT_EQ(name, *expected);
    // The length is fixed by the prefix and the extension: for "cert" and "pem" it is 4 + 1 + 64 +
    // 1 + 3 = 73 characters, however many domains went in.
    EXPECT_EQ(name.size(), c.prefix.size() + 1 + 64 + 1 + c.ext.size());
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), std::size(cases));  // staging vs production, [a,b] vs [ab]: all distinct
}

TEST(AcmeCacheWrite, AtomicReplaceWithMode0600AndNoTemporaryLeft) {
  TempDir dir("acme-cache-");
  const std::string target = (dir.path() / "cert-x.pem").string();
  // The length is passed explicitly, so the literal's terminating zero is not part of the file.
  ASSERT_TRUE(write_acme_cache_file(target, ByteView(reinterpret_cast<const std::uint8_t*>("first"), 5)));
  EXPECT_EQ(mode_of(target), 0600u);
  // The target exists by now, so this write has to replace it. The new content is longer than the
  // old (7 bytes against 5) and must be read back whole.
  ASSERT_TRUE(write_acme_cache_file(target, ByteView(reinterpret_cast<const std::uint8_t*>("second!"), 7)));
  // The result has two layers: the outer one fails on an error, the inner optional is empty when
  // there is no file. Both must be checked before the bytes are used.
  auto read = read_acme_cache_file(target);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), "second!");
  // Every directory entry is counted, hidden ones included, so a leftover temporary file would
  // fail both the name check and the count.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "cert-x.pem");
  }
  EXPECT_EQ(files, 1u);

  // A bare file name gives no directory in which to create the temporary file, so it is refused
  // with a message of its own.
  auto no_parent = write_acme_cache_file("cert.pem", {});
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "cache path has no parent");
}

// "<description> (os error <n>)", as the system describes an errno value.
std::string os_text(int errno_value) {
  // On Linux EACCES gives "Permission denied (os error 13)", the same form that the event log test
  // further down feeds in as an error text.
  return std::system_category().message(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

// A missing file is nothing; one that cannot be opened is an error that names it, whatever
// stands in the way: a socket, a loop of symbolic links, missing permission, a directory.
TEST(AcmeCacheRead, MissingIsNothingUnopenableIsAnErrorNamingTheFile) {
  TempDir dir("acme-cache-");
  auto missing = read_acme_cache_file((dir.path() / "cert-none.pem").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  const std::string socket_path = (dir.path() / "cert-socket.pem").string();
  // bind() alone creates the socket's entry in the file system; nobody has to listen. Opening such
  // an entry as a file fails with ENXIO.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero
  // that the memcpy below copies along, so a very long temporary directory path stops the test
  // here.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string loop = (dir.path() / "cert-loop.pem").string();
  // The link points at itself, so resolving it never reaches a file and the open gives ELOOP.
  fs::create_symlink(loop, loop);
  std::vector<std::pair<std::string, int>> cases = {{socket_path, ENXIO}, {loop, ELOOP}};
  // Root may open a file whatever its permission bits say, so the case with mode 0000 would not
  // fail there and is added for other users only.
  if (::geteuid() != 0) {
    const std::string locked = (dir.path() / "locked.pem").string();
    std::ofstream(locked) << "x";
    ::chmod(locked.c_str(), 0000);
    cases.emplace_back(locked, EACCES);
  }
  for (const auto& [path, errno_value] : cases) {
    SCOPED_TRACE(path);
    auto read = read_acme_cache_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "cannot open " + path);
    // The system's text stands as the single cause, apart from the message, which holds just the
    // path. A caller that prints the message alone still names the file.
    EXPECT_EQ(read.error().causes(), std::vector<std::string>{os_text(errno_value)});
  }
  ::close(listener);
  // A directory is no case for the table above: Linux lets it be opened for reading, so the
  // refusal goes by the type of the file and its message carries that type instead of an errno
  // text.
  auto directory = read_acme_cache_file(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), dir.path().string() + " is not a regular file (a directory)");
}

// A write that fails names the file or directory of its step.
TEST(AcmeCacheWrite, FailuresNameTheirFile) {
  TempDir dir("acme-cache-");
  const std::string missing_parent = (dir.path() / "missing").string();
  // The write does not create the missing parent directory. The first step that can fail is
  // creating the temporary file, so the message names that file and not the target.
  auto no_dir = write_acme_cache_file(missing_parent + "/cert.pem", {});
  ASSERT_FALSE(no_dir);
  // The temporary name is a dot, the target's name and another dot, followed by a part that the
  // test leaves open. For that reason only the start is compared.
  EXPECT_TRUE(no_dir.error().message().starts_with("cannot create " + missing_parent + "/.cert.pem."))
      << no_dir.error().message();
  EXPECT_EQ(no_dir.error().causes(), std::vector<std::string>{os_text(ENOENT)});

  // A non-empty directory where the file should go: the rename cannot replace it.
  const std::string occupied = (dir.path() / "cert.pem").string();
  fs::create_directories(occupied + "/inside");
  auto over_dir = write_acme_cache_file(occupied, {});
  ASSERT_FALSE(over_dir);
  EXPECT_TRUE(over_dir.error().message().starts_with("cannot rename " + dir.path().string() + "/.cert.pem."))
      << over_dir.error().message();
  // Together with the check of the start this fixes the message as "cannot rename
  // <dir>/.cert.pem.<something>.tmp to <dir>/cert.pem", so both ends of the failed step are named.
  EXPECT_TRUE(over_dir.error().message().ends_with(".tmp to " + occupied)) << over_dir.error().message();
  // rename() reports EISDIR when the source is a file and the destination is a directory.
  EXPECT_EQ(over_dir.error().causes(), std::vector<std::string>{os_text(EISDIR)});
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // the occupying directory alone: no temporary file is left
}

// Opening a FIFO for reading waits for a writer: one in the cache would hold the certificate
// task. It is refused at once, naming the file.
TEST(AcmeCacheRead, AFifoIsRefusedWithoutWaiting) {
  TempDir dir("acme-cache-");
  const fs::path fifo = dir.path() / "cert-fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The guard has to be in place before the read, since a blocking open would otherwise hang the
  // test. finish() must return false; true means that the open did wait for a writer.
  testing_support::FifoWaitGuard guard(fifo);
  auto read = read_acme_cache_file(fifo.string());
  EXPECT_FALSE(guard.finish()) << "the open waited for a writer";
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), fifo.string() + " is not a regular file (a FIFO)");
}

// The steps build on each other: the directory tightened in the middle is prepared again to show
// that a second run is silent, and then serves as the target of the refused link.
TEST(AcmePrepareDir, CreatesTightensAndRefusesBadPaths) {
  TempDir root("acme-cache-");
  log::CaptureForTest capture;

  // A relative path would depend on the process's working directory. The empty path is refused as
  // well, though its message is not fixed here.
  auto relative = prepare_acme_cache_dir("var/lib/acme");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "ACME cache_dir var/lib/acme must be absolute");
  EXPECT_FALSE(prepare_acme_cache_dir(""));

  // Three levels are missing at once. Checking the topmost and the innermost shows that created
  // parents are as private as the cache directory itself.
  const std::string created = (root.path() / "a/b/acme").string();
  ASSERT_TRUE(prepare_acme_cache_dir(created));
  EXPECT_EQ(mode_of((root.path() / "a").string()), 0700u);
  EXPECT_EQ(mode_of(created), 0700u);
  // Making new directories logs nothing; the warning is kept for permissions that were found too
  // open.
  EXPECT_TRUE(capture.records().empty());

  const std::string open_dir = (root.path() / "open").string();
  // The mode a new directory or file gets depends on the process's umask, so the chmod calls below
  // set the starting modes exactly.
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  std::ofstream(open_dir + "/cert-a.pem") << "a";
  std::ofstream(open_dir + "/readonly.der") << "b";
  std::ofstream(open_dir + "/target") << "c";
  ::chmod((open_dir + "/cert-a.pem").c_str(), 0644);
  ::chmod((open_dir + "/readonly.der").c_str(), 0400);
  ::chmod((open_dir + "/target").c_str(), 0644);
  // The link's name ends in .pem like a cache file. Preparation must cope with it while it goes
  // through the directory's entries.
  fs::create_symlink(open_dir + "/target", open_dir + "/link.pem");
  ASSERT_TRUE(prepare_acme_cache_dir(open_dir));
  EXPECT_TRUE(capture.contains(Level::Warn, "ACME: tightening permissions on " + open_dir + " to 0700"));
  EXPECT_EQ(mode_of(open_dir), 0700u);
  EXPECT_EQ(mode_of(open_dir + "/cert-a.pem"), 0600u);
  // The mode 0400 grants nothing to group or others, so it stays. Tightening takes bits away (0644
  // becomes 0600); setting 0600 outright would give the owner a write permission that was not
  // there.
  EXPECT_EQ(mode_of(open_dir + "/readonly.der"), 0400u);
  EXPECT_EQ(mode_of(open_dir + "/target"), 0600u);  // a regular file of its own, not through the link

  // The first run's warning is still in the capture, so it is cleared before checking that a
  // directory already at 0700 causes no output.
  capture.clear();
  ASSERT_TRUE(prepare_acme_cache_dir(open_dir));
  EXPECT_TRUE(capture.records().empty());

  const std::string link = (root.path() / "link").string();
  // The link leads to a directory that was accepted just above, so it is refused for being a link
  // and not for the state of its target.
  fs::create_directory_symlink(open_dir, link);
  auto refused = prepare_acme_cache_dir(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ACME cache_dir " + link + " is a symlink; refusing to follow it. Point cache_dir at the real directory.");

  const std::string file = (root.path() / "plain").string();
  std::ofstream(file) << "x";
  // An existing plain file at the path is not replaced; the call fails with the message for a
  // directory that cannot be created.
  auto not_dir = prepare_acme_cache_dir(file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "cannot create ACME cache directory " + file);
}

// The disk cache's async operations, their blocking work on a separate thread.
TEST(DiskAcmeCacheTest, StoreRecordsExpiryAndLoadFindsTheFile) {
  TempDir dir("acme-cache-");
  // The test keeps its own reference to the expiry object, so it can look at what the cache
  // recorded after the store.
  auto expiry = std::make_shared<tls::CertExpiry>();
  // Each job gets a new thread that is never joined. The coroutine waits for every job's result
  // before it goes on, so no job is still pending when the test ends.
  net::BlockingPost post = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  DiskAcmeCache cache(dir.path().string(), expiry, post);
  boost::asio::io_context io;
  // The jobs run on other threads: keep run() alive until the coroutine ends.
  auto guard = boost::asio::make_work_guard(io);
  const std::vector<std::string> domains{"relay.example.org"};
  const std::string url(kLetsEncryptStagingDirectory);
  // Named: the coroutine refers to the closure's captures while it runs.
  auto body = [&]() -> boost::asio::awaitable<void> {
        auto none = co_await cache.load_cert(domains, url);
        EXPECT_TRUE(none);
        EXPECT_FALSE(none->has_value());
        // This local lives in the coroutine's frame and so outlasts the co_await below, during
        // which the ByteView still points into it.
        const std::string body = "not a certificate";
        auto stored =
            co_await cache.store_cert(domains, url, ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        // Storing succeeds although the bytes are no certificate: the content is written as given,
        // and failing to find an expiry in it is not an error of the store.
        EXPECT_TRUE(stored) << (stored ? std::string() : stored.error().message() + " / " + (stored.error().cause() ? stored.error().cause()->message() : ""));
        auto loaded = co_await cache.load_cert(domains, url);
        EXPECT_TRUE(loaded && loaded->has_value());
        EXPECT_EQ(std::string((*loaded)->begin(), (*loaded)->end()), body);
        // The account is looked up in the same directory and for the same URL as the stored
        // certificate, yet nothing is found, because the two kinds of file have different names.
        auto account = co_await cache.load_account({}, url);
        EXPECT_TRUE(account && !account->has_value());
        // Releasing the work guard is the coroutine's last step. As long as the guard is held,
        // io.run() below does not return, even with nothing left to do.
        guard.reset();
      };
  auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  io.run();
  // The coroutine has ended by now, so get() does not wait; it rethrows an exception that left the
  // coroutine, which would otherwise go unnoticed.
  fut.get();
  // The path is built with acme_cache_file_name, which ties the asynchronous cache to the naming
  // function tested above: the same domains and URL must lead to the same file.
  EXPECT_EQ(mode_of((dir.path() / acme_cache_file_name("cert", domains, "pem", url)).string()), 0600u);
  EXPECT_FALSE(expiry->not_after());  // the stored text held no certificate
}

// A job that panics on the pool does not unwind through the waiting coroutine: it becomes
// an error under the caller's context line, with the panic's text as the cause.
TEST(RunBlockingJobTest, PanickingJobBecomesAnErrorWithContext) {
  net::BlockingPost post = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  auto body = [&]() -> boost::asio::awaitable<Status> {
    // The lambda is declared to return Status but only panics, on the detached thread.
    // run_blocking_job has to turn that into an ordinary result, so the co_await below yields a
    // Status and guard.reset() is reached.
    auto job = []() -> Status { panic("disk vanished"); };
    std::string context = "ACME cache directory task failed";
    auto result = co_await net::run_blocking_job(post, std::move(job), std::move(context));
    guard.reset();
    co_return result;
  };
  auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  io.run();
  Status status = fut.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "ACME cache directory task failed");
  ASSERT_NE(status.error().cause(), nullptr);
  // Only the occurrence of the text is required, so the cause may hold more than the panic's own
  // words.
  EXPECT_NE(status.error().cause()->message().find("disk vanished"), std::string::npos);
}

TEST(AcmeRetryAfter, ExtractsFromRealisticProblemDocuments) {
  // The value starts behind "retry after " and ends where the time does: the colon before "see"
  // ends it although those in 03:04:05 do not, and so does a quote or a backslash. A value that is
  // blank up to the comma counts as none. With no end in sight the cut comes at 64 bytes, so 70
  // letters give 64.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      // A rate-limit problem as the client reports it: status, then the problem document.
      {R"(order: newOrder: status: 429, {"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many certificates (5) already issued for this exact set of identifiers in the last 168h0m0s, retry after 2025-01-02 03:04:05 UTC: see https://letsencrypt.org/docs/rate-limits/#new-certificates-per-exact-set-of-identifiers","status":429})",
       "2025-01-02 03:04:05 UTC"},
      {R"(order: newAccount: status: 429, {"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many failed authorizations recently, retry after 2025-06-01T10:00:00Z","status":429})",
       "2025-06-01T10:00:00Z"},
      // Escaped inside a JSON string of a wrapping error.
      {R"(order: "{\"detail\":\"retry after 2025-01-02 03:04:05 UTC\",\"status\":429}")", "2025-01-02 03:04:05 UTC"},
      {"status: 429, rateLimited; retry after 1700000000\\n more", "1700000000"},
      {"status: 429, retry after  , soon", std::nullopt},
      {"status: 429, rateLimited", std::nullopt},
      {"retry after " + std::string(70, 'x'), std::string(64, 'x')},
      // 63 ASCII bytes and then a two-byte character that would straddle byte 64.
      {"retry after " + std::string(63, 'a') + "\xc3\xa9tail", std::string(63, 'a')},
  };
  for (const auto& [msg, expected] : cases) EXPECT_EQ(acme_retry_after(msg), expected) << msg;
}

// One marker is enough: the word rateLimited without a status, or status 429 without a problem
// type. The 403 case shows that an ACME error type alone does not count.
TEST(AcmeRateLimit, RecognisesEachMarker) {
  EXPECT_TRUE(is_acme_rate_limit("urn:ietf:params:acme:error:rateLimited"));
  EXPECT_TRUE(is_acme_rate_limit("x rateLimited y"));
  EXPECT_TRUE(is_acme_rate_limit("order: newOrder: status: 429"));
  EXPECT_FALSE(is_acme_rate_limit("order: newOrder: status: 403, {\"type\":\"urn:ietf:params:acme:error:unauthorized\"}"));
}

// Builds the event for a failure with its text, for both event log tests; the deploy and store
// events carry an empty text.
AcmeEvent error(std::string text) { return {AcmeEvent::Kind::Error, std::move(text)}; }

TEST(AcmeEventLogTest, RateLimitWarnsOnceUntilANewCertificate) {
  log::CaptureForTest capture;
  // A zero wait, no expiry object and empty hints are all accepted; handle() then returns the zero
  // wait for an error.
  AcmeEventLog log(std::chrono::seconds(0), nullptr, {});
  const std::string limited =
      R"(order: newOrder: status: 429, {"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many, retry after 2025-01-02 03:04:05 UTC: see https://x"})";
  const std::string warn =
      "ACME: rate-limited by Let's Encrypt (retry after 2025-01-02 03:04:05 UTC). Retrying automatically with backoff; "
      "further rate-limit errors are logged at debug. See https://letsencrypt.org/docs/rate-limits/";
  EXPECT_EQ(log.handle(error(limited)), std::chrono::seconds(0));
  EXPECT_TRUE(capture.contains(Level::Warn, warn));
  capture.clear();
  // The same error again drops to debug. The capture was cleared before, so the missing warning is
  // really that of this second call.
  log.handle(error(limited));
  EXPECT_TRUE(capture.contains(Level::Debug, "ACME: still rate-limited"));
  EXPECT_FALSE(capture.contains(Level::Warn, warn));
  // Deploying a certificate from the cache says nothing about the server taking orders again, so
  // it does not bring the warning back. Only a new certificate does.
  log.handle({AcmeEvent::Kind::DeployedCachedCert, {}});
  log.handle(error(limited));
  EXPECT_TRUE(capture.contains(Level::Debug, "ACME: still rate-limited"));
  EXPECT_FALSE(capture.contains(Level::Warn, warn));
  log.handle({AcmeEvent::Kind::DeployedNewCert, {}});
  // The text says "renewed" because the cached certificate deployed earlier already counts as one
  // that was had.
  EXPECT_TRUE(capture.contains(Level::Info, "ACME: certificate renewed and deployed (no restart needed)"));
  capture.clear();
  // After the new certificate the next rate limit warns again. This error names no time, so the
  // bracketed "retry after" part is left out of the warning.
  log.handle(error("status: 429"));
  EXPECT_TRUE(capture.contains(Level::Warn,
                               "ACME: rate-limited by Let's Encrypt. Retrying automatically with backoff; further "
                               "rate-limit errors are logged at debug. See https://letsencrypt.org/docs/rate-limits/"));
}

// The hints name the exact cache files: other domain lists, contacts and directories keep
// their own files in the same directory, which a wildcard would take along.
TEST(AcmeEventLogTest, FailuresNameIssuanceOrRenewalAndGiveHints) {
  log::CaptureForTest capture;
  auto expiry = std::make_shared<tls::CertExpiry>();
  // Both paths have the shape that acme_cache_file_name gives: the prefix, 64 characters and the
  // extension. The hints must quote them in full.
  const std::string cert = "/var/lib/morvi/acme/cert-" + std::string(64, 'a') + ".pem";
  const std::string account = "/var/lib/morvi/acme/account-" + std::string(64, 'b') + ".der";
  // The last field marks the production directory and adds the remark about rate limits to the
  // certificate hint. The 300 seconds are both returned by handle() and named in the failure line.
  AcmeEventLog production(std::chrono::seconds(300), expiry, {cert, account, true});
  std::string utf8 = "order: ";
  for (int i = 0; i < 600; ++i) utf8 += "\xc3\xa9";  // 607 characters, 1207 bytes
  EXPECT_EQ(production.handle(error(utf8)), std::chrono::seconds(300));
  std::string cut = "order: ";
  // The error is cut to 7 + 393 = 400 characters, counted as characters and not bytes: 400 bytes
  // would end after 196 and a half of the two-byte letters and leave broken UTF-8 in the log.
  for (int i = 0; i < 393; ++i) cut += "\xc3\xa9";
  EXPECT_TRUE(capture.contains(Level::Warn,
                               "ACME: certificate issuance failed, will retry with backoff (not before 300 s): " + cut));

  // This log has seen no certificate before, so the text says "issued". From here on its failures
  // are worded as renewals.
  production.handle({AcmeEvent::Kind::DeployedNewCert, {}});
  EXPECT_TRUE(capture.contains(Level::Info, "ACME: certificate issued and deployed; TLS is ready"));
  capture.clear();
  // The text matches the account key and the certificate at once. Exactly two records are
  // expected, the failure and the account hint, so the account key takes precedence and no second
  // file is named for deletion.
  production.handle(error("order: cached account key: invalid key pair: x; cached cert parse: y"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "ACME: certificate renewal failed, will retry with backoff (not before 300 s): order: cached account key: "
            "invalid key pair: x; cached cert parse: y");
  EXPECT_EQ(records[1].message,
            "ACME: the cached ACME account key looks corrupt. Stop the server, delete " + account +
                " and start again; a new account is registered automatically.");
  capture.clear();
  production.handle(error("cached cert parse: no certificate in the bundle"));
  EXPECT_TRUE(capture.contains(Level::Warn, "ACME: the cached certificate looks corrupt. Stop the server, delete " +
                                                cert +
                                                " and start again; a new certificate is ordered (mind production "
                                                "rate limits)."));

  capture.clear();
  // Outside Let's Encrypt's production directory there are no production limits to mind. A
  // certificate counts as had only once deployed: before that, a cached file that could not
  // be loaded was never served, and its failure is one of issuance.
  AcmeEventLog staging(std::chrono::seconds(0), expiry, {cert, account, false});
  EXPECT_EQ(staging.handle(error("cached cert parse: no certificate in the bundle")), std::chrono::seconds(0));
  EXPECT_TRUE(capture.contains(
      Level::Warn, "ACME: certificate issuance failed, will retry with backoff: cached cert parse: no certificate in the bundle"));
  EXPECT_TRUE(capture.contains(Level::Warn, "ACME: the cached certificate looks corrupt. Stop the server, delete " +
                                                cert + " and start again; a new certificate is ordered."));
  // A file that cannot be opened is still a failure of issuance here, as nothing has been deployed
  // in this log yet.
  staging.handle(error("cert cache load: cannot open /c/cert.pem: Permission denied (os error 13)"));
  EXPECT_TRUE(capture.contains(Level::Warn, "ACME: certificate issuance failed, will retry with backoff: cert cache "
                                            "load: cannot open /c/cert.pem: Permission denied (os error 13)"));
  // A certificate from the cache counts as had just like a new one, so the next error is reported
  // as a failed renewal.
  staging.handle({AcmeEvent::Kind::DeployedCachedCert, {}});
  EXPECT_TRUE(capture.contains(Level::Info, "ACME: cached certificate loaded; TLS is ready"));
  staging.handle(error("order: newOrder: status: 500"));
  EXPECT_TRUE(capture.contains(Level::Warn, "ACME: certificate renewal failed, will retry with backoff: order: "
                                            "newOrder: status: 500"));
  capture.clear();
  // Cache writes are routine and go to debug, so they do not show at the usual levels.
  staging.handle({AcmeEvent::Kind::CertCacheStore, {}});
  staging.handle({AcmeEvent::Kind::AccountCacheStore, {}});
  EXPECT_TRUE(capture.contains(Level::Debug, "ACME: certificate written to cache"));
  EXPECT_TRUE(capture.contains(Level::Debug, "ACME: account key written to cache"));
}

}  // namespace
}  // namespace morvi::acme
