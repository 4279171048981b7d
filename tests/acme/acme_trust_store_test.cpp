// The ACME client's trust anchors: the roots compiled in are exactly the certificates of
// their source, by default the roots Debian's ca-certificates package ships (read here by
// OpenSSL's own PEM reader, not by the build's generator), never an authority added on the
// build machine; and a store trusts them plus the extra test file, never what SSL_CERT_FILE
// or SSL_CERT_DIR name.

#include "acme/acme_trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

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

// The DER of every certificate in a PEM file, in file order.
std::vector<std::string> certificates_in(const std::filesystem::path& file) {
  std::vector<std::string> out;
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  EXPECT_TRUE(bio) << file;
  if (!bio) return out;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  EXPECT_NE(infos, nullptr) << file;
  for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    if (X509* x = sk_X509_INFO_value(infos, i)->x509) out.push_back(der(x));
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return out;
}

// The *.crt files directly in `dir` (or, with `recursive`, below it), in byte order of their
// names.
std::vector<std::filesystem::path> crt_files(const std::filesystem::path& dir, bool recursive) {
  std::vector<std::filesystem::path> files;
  auto take = [&](const std::filesystem::directory_entry& entry) {
    if (entry.is_regular_file() && entry.path().extension() == ".crt") files.push_back(entry.path());
  };
  std::error_code ec;
  if (recursive) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) take(entry);
  } else {
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) take(entry);
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

std::vector<std::string> built_in_roots() {
  std::vector<std::string> out;
  for (const std::string_view pem : public_root_certificates()) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(root) << pem;
    if (root) out.push_back(der(root.get()));
  }
  return out;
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

// The roots compiled in are the certificates of their source, in its order: a directory's
// *.crt files sorted by name (by default the roots the ca-certificates package ships), or a
// packager's bundle as it is.
TEST(AcmeTrustStoreTest, BuiltInRootsAreExactlyTheirSource) {
  const std::filesystem::path source = test::public_roots_source();
  std::vector<std::string> expected;
  if (std::filesystem::is_directory(source)) {
    for (const auto& file : crt_files(source, false)) {
      for (std::string& cert : certificates_in(file)) expected.push_back(std::move(cert));
    }
  } else {
    expected = certificates_in(source);
  }
  // Debian ships well over a hundred roots; an empty or cut generation shows here.
  EXPECT_GT(expected.size(), 100u) << source;
  EXPECT_TRUE(built_in_roots() == expected) << built_in_roots().size() << " built in, " << expected.size() << " in "
                                            << source;
}

// An authority an administrator added on the build machine (update-ca-certificates puts it
// into /etc/ssl/certs/ca-certificates.crt too) is not among the roots compiled in.
TEST(AcmeTrustStoreTest, NoAuthorityAddedOnTheBuildMachineIsBuiltIn) {
  const std::filesystem::path local = "/usr/local/share/ca-certificates";
  std::vector<std::string> added;
  for (const auto& file : crt_files(local, true)) {
    for (std::string& cert : certificates_in(file)) added.push_back(std::move(cert));
  }
  if (added.empty()) GTEST_SKIP() << "no certificate authority added under " << local << " on this machine";
  const std::vector<std::string> roots = built_in_roots();
  const std::set<std::string> built_in(roots.begin(), roots.end());
  for (std::size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(built_in.count(added[i]), 0u) << "local authority " << i << " is built in";
  }
}

// The store verifies each root as a store that OpenSSL loads from the source files itself
// does: trusted, with OpenSSL's own exceptions (a root that shares its subject with an older
// one fails its lookup either way).
TEST(AcmeTrustStoreTest, VerifiesEachRootAsTheSourceFilesDo) {
  auto store = make_acme_trust_store(std::nullopt);
  ASSERT_TRUE(store.ok()) << store.error().message();
  X509StorePtr reference(X509_STORE_new());
  const std::filesystem::path source = test::public_roots_source();
  if (std::filesystem::is_directory(source)) {
    for (const auto& file : crt_files(source, false)) ASSERT_EQ(X509_STORE_load_file(reference.get(), file.c_str()), 1);
  } else {
    ASSERT_EQ(X509_STORE_load_file(reference.get(), source.c_str()), 1);
  }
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
