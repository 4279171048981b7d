// Static certificate loading, the resolver's reload on SIGHUP and the expiry record/check.

#include "tls/static_certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "tests/support/fifo_wait_guard.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tls/cert_files.hpp"
#include "tls/cert_expiry.hpp"

namespace morvi::tls {
namespace {

using testing::KeyForm;
using testing::OwnedKey;
using testing_support::TempDir;

struct Pair {
  std::string cert;
  std::string key;
};

Pair write_pair(const TempDir& dir, const std::string& stem, const OwnedKey& key, const testing::Validity& v = {},
                KeyForm form = KeyForm::Pkcs8) {
  auto cert = testing::make_cert(key, stem, v);
  return {dir.write(stem + ".crt", testing::cert_pem(cert.get())), dir.write(stem + ".key", testing::key_pem(key, form))};
}

std::string leaf_cn(const CertifiedKey& key) {
  char buf[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(key.leaf()), NID_commonName, buf, sizeof buf);
  return buf;
}

// Each key type the default loader knows loads, in PKCS#8 and in its traditional form
// (Ed25519 has none).
TEST(LoadStaticCertificate, LoadsPkcs8AndTraditionalKeys) {
  TempDir dir{"morvi-tls-"};
  for (auto [name, key] : {std::pair{"ec", OwnedKey::ec()}, {"rsa", OwnedKey::rsa()}, {"ed", OwnedKey::ed25519()}}) {
    for (KeyForm form : {KeyForm::Pkcs8, KeyForm::Traditional}) {
      if (form == KeyForm::Traditional && std::string(name) == "ed") continue;
      Pair p = write_pair(dir, name, key, {}, form);
      auto loaded = load_static_certificate(p.cert, p.key);
      ASSERT_TRUE(loaded) << name << ": " << loaded.error().message();
      EXPECT_EQ(leaf_cn(**loaded), name);
    }
  }
}

// The chain keeps file order, and a key block inside the certificate file is skipped.
TEST(LoadStaticCertificate, ChainInFileOrderWithKeyBlockSkipped) {
  TempDir dir{"morvi-tls-"};
  OwnedKey leaf_key = OwnedKey::ec();
  OwnedKey ca_key = OwnedKey::ec();
  auto leaf = testing::make_cert(leaf_key, "leaf");
  auto ca = testing::make_cert(ca_key, "intermediate");
  std::string cert_path =
      dir.write("chain.pem", testing::cert_pem(leaf.get()) + testing::cert_pem(ca.get()) + testing::key_pem(leaf_key));
  auto loaded = load_static_certificate(cert_path, cert_path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(leaf_cn(**loaded), "leaf");
  ASSERT_EQ(sk_X509_num((*loaded)->intermediates()), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value((*loaded)->intermediates(), 0), ca.get()), 0);
}

struct LoadErrorCase {
  const char* name;
  // Builds the files; returns {cert path, key path}.
  Pair (*make)(const TempDir&);
  // Expected context line: "cert", "key" or "mismatch".
  const char* context;
  // Expected first cause, or empty to accept any non-empty cause.
  const char* cause;
};

constexpr const char* kEncryptedKeyCause =
    "no PEM private key found: the key is encrypted with a passphrase, and the relay needs it unencrypted (it never "
    "asks for a passphrase). Decrypt a copy readable by the service user only (for example `openssl pkey -in KEY "
    "-out PLAIN_KEY`) and point key_path at it";

const LoadErrorCase kLoadErrors[] = {
    {"MissingCertFile",
     [](const TempDir& d) { return Pair{d.path() / "absent.crt", write_pair(d, "a", OwnedKey::ec()).key}; }, "cert", ""},
    {"EmptyChain",
     [](const TempDir& d) {
       Pair p = write_pair(d, "a", OwnedKey::ec());
       return Pair{d.write("only-key.pem", testing::key_pem(OwnedKey::ec())), p.key};
     },
     "cert", "no PEM certificates found"},
    {"MalformedCertPem",
     [](const TempDir& d) {
       Pair p = write_pair(d, "a", OwnedKey::ec());
       return Pair{d.write("cut.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n"), p.key};
     },
     "cert", ""},
    {"MissingKeyFile",
     [](const TempDir& d) { return Pair{write_pair(d, "a", OwnedKey::ec()).cert, d.path() / "absent.key"}; }, "key", ""},
    {"OnlyEncryptedKey",
     [](const TempDir& d) {
       OwnedKey k = OwnedKey::ec();
       return write_pair(d, "enc", k, {}, KeyForm::EncryptedPkcs8);
     },
     "key", kEncryptedKeyCause},
    {"OnlyLegacyEncryptedKey",
     [](const TempDir& d) {
       OwnedKey k = OwnedKey::rsa();
       return write_pair(d, "enc", k, {}, KeyForm::EncryptedTraditional);
     },
     "key", kEncryptedKeyCause},
    {"OnlyACertificate",
     [](const TempDir& d) {
       Pair p = write_pair(d, "a", OwnedKey::ec());
       return Pair{p.cert, p.cert};
     },
     "key", "no PEM private key found"},
    {"KeyOfAnotherCertificate",
     [](const TempDir& d) {
       Pair a = write_pair(d, "a", OwnedKey::ec());
       Pair b = write_pair(d, "b", OwnedKey::ec());
       return Pair{a.cert, b.key};
     },
     "mismatch", ""},
    {"KeyOfAnotherType",
     [](const TempDir& d) {
       Pair a = write_pair(d, "a", OwnedKey::ec());
       Pair b = write_pair(d, "b", OwnedKey::ed25519());
       return Pair{a.cert, b.key};
     },
     "mismatch", ""},
    {"UndecodableKeyBlock",
     [](const TempDir& d) {
       Pair a = write_pair(d, "a", OwnedKey::ec());
       return Pair{a.cert, d.write("junk.key", "-----BEGIN PRIVATE KEY-----\nAAECAwQ=\n-----END PRIVATE KEY-----\n")};
     },
     "mismatch", ""},
};

class LoadStaticCertificateErrors : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(LoadStaticCertificateErrors, NamesTheFileAndTheCause) {
  TempDir dir{"morvi-tls-"};
  const LoadErrorCase& c = GetParam();
  Pair p = c.make(dir);
  auto loaded = load_static_certificate(p.cert, p.key);
  ASSERT_FALSE(loaded);
  const std::string context = c.context;
  std::string expected = context == "cert"  ? "failed to load TLS certificate chain from " + p.cert
                         : context == "key" ? "failed to load TLS private key from " + p.key
                                            : "TLS key " + p.key + " does not match certificate " + p.cert;
  EXPECT_EQ(loaded.error().message(), expected);
  ASSERT_NE(loaded.error().cause(), nullptr);
  if (*c.cause != '\0') {
    EXPECT_EQ(loaded.error().cause()->message(), c.cause);
  } else {
    EXPECT_FALSE(loaded.error().cause()->message().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadStaticCertificateErrors, ::testing::ValuesIn(kLoadErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// An encrypted key never leads to a pass-phrase prompt (OpenSSL would ask through its default
// UI method, replaced here by one that counts the questions), and an unencrypted key after an
// encrypted one in the same file is the one used.
TEST(LoadStaticCertificate, AnEncryptedKeyNeverPromptsAndAPlainOneBesideItIsUsed) {
  static int prompts = 0;
  UI_METHOD* counting = UI_create_method("counting");
  UI_method_set_reader(counting, [](UI*, UI_STRING*) {
    ++prompts;
    return -1;
  });
  const UI_METHOD* previous = UI_get_default_method();
  UI_set_default_method(counting);
  TempDir dir{"morvi-tls-"};
  OwnedKey key = OwnedKey::ec();
  for (KeyForm form : {KeyForm::EncryptedPkcs8, KeyForm::EncryptedTraditional}) {
    Pair p = write_pair(dir, "enc", key, {}, form);
    auto loaded = load_static_certificate(p.cert, p.key);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().causes(), std::vector<std::string>{kEncryptedKeyCause});
    const std::string both =
        dir.write("both.key", testing::key_pem(key, form) + testing::key_pem(key, KeyForm::Pkcs8));
    EXPECT_TRUE(load_static_certificate(p.cert, both));
  }
  UI_set_default_method(previous);
  UI_destroy_method(counting);
  EXPECT_EQ(prompts, 0);
}

// A FIFO named as the certificate or the key is refused at once: opening it for reading would
// wait for a writer, holding start-up (or a SIGHUP reload) for as long as none came.
TEST(LoadStaticCertificate, AFifoIsRefusedWithoutWaiting) {
  TempDir dir{"morvi-tls-"};
  Pair real = write_pair(dir, "a", OwnedKey::ec());
  const std::string fifo = (dir.path() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    Pair files;
    std::string context;
  } cases[] = {
      {{fifo, real.key}, "failed to load TLS certificate chain from " + fifo},
      {{real.cert, fifo}, "failed to load TLS private key from " + fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    testing_support::FifoWaitGuard guard(fifo);
    auto loaded = load_static_certificate(c.files.cert, c.files.key);
    EXPECT_FALSE(guard.finish()) << "the open waited for a writer";
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.context);
    EXPECT_EQ(loaded.error().causes(), std::vector<std::string>{"not a regular file (a FIFO)"});
  }
}

// cert_not_after converts UTCTime and GeneralizedTime; values from Python's calendar.timegm.
TEST(CertNotAfter, ReadsUtcAndGeneralizedTimes) {
  OwnedKey key = OwnedKey::ec();
  for (auto [text, expected] : {std::pair{"20300101000000Z", std::int64_t{1893456000}},
                                {"20510630123456Z", std::int64_t{2571741296}}}) {
    auto cert = testing::make_cert(key, "t", {0, text});
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    auto got = cert_not_after(ByteView(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    EXPECT_EQ(got, expected) << text;
  }
  const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(cert_not_after(ByteView(junk)), std::nullopt);
}

// The first CERTIFICATE block counts, even behind a key block; unreadable text changes nothing.
TEST(RecordCertExpiry, TakesFirstCertificateBlock) {
  OwnedKey key = OwnedKey::ec();
  auto first = testing::make_cert(key, "first", {0, "20300101000000Z"});
  auto second = testing::make_cert(key, "second", {0, "20510630123456Z"});
  CertExpiry expiry;
  record_cert_expiry(expiry, "garbage without blocks");
  EXPECT_EQ(expiry.not_after(), std::nullopt);
  record_cert_expiry(expiry, testing::key_pem(key) + testing::cert_pem(first.get()) + testing::cert_pem(second.get()));
  EXPECT_EQ(expiry.not_after(), 1893456000);
  EXPECT_EQ(metrics::tls_cert_not_after_seconds().value(), 1893456000.0);
  record_cert_expiry(expiry, "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(expiry.not_after(), 1893456000);
}

struct ExpiryCase {
  const char* name;
  std::int64_t remaining;  // notAfter minus now
  log::Level level;        // Off: nothing logged
  const char* message;
};

constexpr const char* kExpired =
    "TLS certificate being served has EXPIRED; clients will reject it. With ACME a new order is in progress (check "
    "the ACME warnings); with a static certificate, renew it and reload (SIGHUP).";
#define MORVI_EXPIRES_IN(n)                                                                                       \
  "TLS certificate expires in " #n " day(s). With ACME this means renewal has been failing (check the ACME "     \
  "warnings); with a static certificate, renew it and reload (SIGHUP)."

const ExpiryCase kExpiryCases[] = {
    {"ExactlyNow", 0, log::Level::Error, kExpired},
    {"LongAgo", -86400 * 30, log::Level::Error, kExpired},
    {"OneSecondLeft", 1, log::Level::Warn, MORVI_EXPIRES_IN(0)},
    {"ThreeDaysFiveHours", 3 * 86400 + 5 * 3600, log::Level::Warn, MORVI_EXPIRES_IN(3)},
    {"JustUnderAWeek", 604799, log::Level::Warn, MORVI_EXPIRES_IN(6)},
    {"AWeek", 604800, log::Level::Off, ""},
    {"AYear", 365 * 86400, log::Level::Off, ""},
};

class CheckCertExpiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(CheckCertExpiry, LogsByRemainingTime) {
  const ExpiryCase& c = GetParam();
  constexpr std::int64_t kNow = 1'700'000'000;
  CertExpiry expiry;
  expiry.store(kNow + c.remaining);
  log::CaptureForTest capture;
  check_cert_expiry_at(expiry, kNow);
  auto records = capture.records();
  if (c.level == log::Level::Off) {
    EXPECT_TRUE(records.empty());
    return;
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, c.level);
  EXPECT_EQ(records[0].target, log_target::kTls);
  EXPECT_EQ(records[0].message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, CheckCertExpiry, ::testing::ValuesIn(kExpiryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckCertExpiry, NothingStoredLogsNothing) {
  CertExpiry expiry;
  log::CaptureForTest capture;
  check_cert_expiry(expiry);
  EXPECT_TRUE(capture.records().empty());
}

class StaticCertResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = write_pair(dir_, "server", OwnedKey::ec(), {0, "20300101000000Z"});
    auto loaded = load_static_certificate(pair_.cert, pair_.key);
    ASSERT_TRUE(loaded);
    expiry_ = std::make_shared<CertExpiry>();
    expiry_->store(*certified_key_not_after(**loaded));
    resolver_ = std::make_shared<StaticCertResolver>(pair_.cert, pair_.key, *loaded, expiry_);
  }
  // Overwrites both files in place with a new certificate and key.
  void replace_files(const std::string& cn, const testing::Validity& v) {
    OwnedKey key = OwnedKey::ec();
    dir_.write("server.crt", testing::cert_pem(testing::make_cert(key, cn, v).get()));
    dir_.write("server.key", testing::key_pem(key));
  }

  TempDir dir_{"morvi-tls-"};
  Pair pair_;
  std::shared_ptr<CertExpiry> expiry_;
  std::shared_ptr<StaticCertResolver> resolver_;
};

// A good reload swaps the served key and the expiry; handles taken earlier stay valid.
TEST_F(StaticCertResolverTest, ReloadSwapsKeyAndExpiry) {
  auto before = resolver_->resolve();
  replace_files("renewed", {0, "20510630123456Z"});
  log::CaptureForTest capture;
  resolver_->reload();
  auto after = resolver_->resolve();
  EXPECT_NE(after, before);
  EXPECT_EQ(leaf_cn(*after), "renewed");
  EXPECT_EQ(leaf_cn(*before), "server");
  EXPECT_EQ(expiry_->not_after(), 2571741296);
  EXPECT_EQ(metrics::tls_cert_not_after_seconds().value(), 2571741296.0);
  EXPECT_TRUE(capture.contains(log::Level::Info, "SIGHUP: TLS certificate reloaded"));
}

// A damaged file keeps the old key, expiry and gauge, and the ERROR line names the cause.
TEST_F(StaticCertResolverTest, FailedReloadKeepsOldCertificate) {
  auto before = resolver_->resolve();
  const double gauge = metrics::tls_cert_not_after_seconds().value();
  dir_.write("server.crt", "not a certificate\n");
  log::CaptureForTest capture;
  resolver_->reload();
  EXPECT_EQ(resolver_->resolve(), before);
  EXPECT_EQ(expiry_->not_after(), 1893456000);
  EXPECT_EQ(metrics::tls_cert_not_after_seconds().value(), gauge);
  EXPECT_TRUE(capture.contains(log::Level::Error,
                               "SIGHUP: TLS certificate reload failed, keeping the old one: failed to load TLS "
                               "certificate chain from " +
                                   pair_.cert + ": no PEM certificates found"));
  EXPECT_FALSE(capture.contains(log::Level::Info, "SIGHUP: TLS certificate reloaded"));
}

// A renewed certificate that is already close to expiry warns before the reload line.
TEST_F(StaticCertResolverTest, ReloadOfShortLivedCertificateWarnsFirst) {
  replace_files("short", {2 * 86400 + 60, ""});
  log::CaptureForTest capture;
  resolver_->reload();
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message.rfind("TLS certificate expires in 2 day(s).", 0), 0u) << records[0].message;
  EXPECT_EQ(records[1].message, "SIGHUP: TLS certificate reloaded");
}

}  // namespace
}  // namespace morvi::tls
