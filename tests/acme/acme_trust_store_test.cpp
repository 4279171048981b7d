// The ACME client's trust anchors: the roots compiled in are exactly the certificates of
// the CA bundle (read here by OpenSSL's own PEM reader, not by the build's generator), and a
// store trusts them plus the extra test file, never what SSL_CERT_FILE or SSL_CERT_DIR name.

#include "acme/acme_trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "acme/public_roots.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/tls/cert_files.hpp"

namespace morvi::acme {
namespace {

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(out);
  return bytes;
}

X509Ptr read_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The verification result for `cert` alone against `store`. The bundle may hold a root past
// its notAfter: validity is not what these tests are about.
int verify(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_NO_CHECK_TIME);
  X509_verify_cert(ctx);
  const int result = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return result;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AcmeTrustStoreTest, BuiltInRootsAreTheBundlesCertificates) {
  BioPtr bundle(BIO_new_file(test::ca_bundle(), "r"));
  ASSERT_TRUE(bundle) << test::ca_bundle();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bundle.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(infos, nullptr);
  std::multiset<std::string> expected;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    if (X509* x = sk_X509_INFO_value(infos, i)->x509) expected.insert(der(x));
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);

  std::multiset<std::string> built_in;
  for (const std::string_view pem : public_root_certificates()) {
    X509Ptr root = read_pem(pem);
    ASSERT_TRUE(root) << pem;
    built_in.insert(der(root.get()));
  }
  // A Debian bundle holds well over a hundred roots; an empty or cut generation shows here.
  EXPECT_GT(expected.size(), 100u);
  EXPECT_EQ(built_in, expected);
}

// The store verifies each root as a store that OpenSSL loads from the bundle file itself
// does: trusted, with OpenSSL's own exceptions (a root that shares its subject with an older
// one fails its lookup either way).
TEST(AcmeTrustStoreTest, VerifiesEachRootAsTheBundleFileDoes) {
  auto store = make_acme_trust_store(std::nullopt);
  ASSERT_TRUE(store.ok()) << store.error().message();
  X509StorePtr reference(X509_STORE_new());
  ASSERT_EQ(X509_STORE_load_file(reference.get(), test::ca_bundle()), 1);
  std::size_t trusted = 0;
  for (const std::string_view pem : public_root_certificates()) {
    X509Ptr root = read_pem(pem);
    const int result = verify(store->get(), root.get());
    EXPECT_EQ(result, verify(reference.get(), root.get())) << pem.substr(0, 120);
    trusted += result == X509_V_OK;
  }
  EXPECT_GT(trusted, 100u);
}

// A certificate authority known only to SSL_CERT_FILE and SSL_CERT_DIR is not trusted; given
// as the extra file, it is.
TEST(AcmeTrustStoreTest, HostVariablesAreIgnoredTheExtraFileIsTrusted) {
  const testing_support::TempDir temp("morvi-trust-store-");
  const std::filesystem::path& dir = temp.path();
  const tls::testing::OwnedKey key = tls::testing::OwnedKey::ec();
  auto ca = tls::testing::make_cert(key, "morvi test ACME server CA");
  const std::string ca_file = (dir / "ca.pem").string();
  std::ofstream(ca_file) << tls::testing::cert_pem(ca.get());
  // SSL_CERT_DIR looks certificates up by their subject hash.
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
  std::filesystem::copy_file(ca_file, dir / hashed);

  {
    const ScopedEnv file("SSL_CERT_FILE", ca_file);
    const ScopedEnv directory("SSL_CERT_DIR", dir.string());
    auto without = make_acme_trust_store(std::nullopt);
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(verify(without->get(), ca.get()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

    auto with = make_acme_trust_store(ca_file);
    ASSERT_TRUE(with.ok()) << with.error().message();
    EXPECT_EQ(verify(with->get(), ca.get()), X509_V_OK);
  }
}

TEST(AcmeTrustStoreTest, AnUnreadableExtraFileIsAnError) {
  auto store = make_acme_trust_store("/nonexistent/morvi-ca.pem");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "ACME HTTPS client: cannot load /nonexistent/morvi-ca.pem");
}

}  // namespace
}  // namespace morvi::acme
