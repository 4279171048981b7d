/*
 * Builds the set of root certificates against which a TLS client verifies its server. The built-in
 * PEM blocks are parsed on first use into a list kept for the whole process; each call then fills
 * a new store from that list and, if asked, from one more file. A failure at any step returns an
 * error and no partial store.
 */
#include "acme/acme_trust_store.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "acme/public_roots.hpp"
#include "base/openssl_error.hpp"

namespace morvi::acme {
namespace {

using Roots = Result<std::vector<X509Ptr>>;

// One unreadable block fails the whole list, and the error gives its index, counted from 0.
Roots read_public_roots() {
  std::vector<X509Ptr> roots;
  const auto pems = public_root_certificates();
  roots.reserve(pems.size());
  for (std::size_t i = 0; i < pems.size(); ++i) {
    // The BIO reads the text in place, and the explicit length is needed because a string_view
    // need not end in a null byte.
    BioPtr bio(BIO_new_mem_buf(pems[i].data(), static_cast<int>(pems[i].size())));
    X509Ptr root(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!root) {
      return fail(openssl_error("ACME HTTPS client: built-in root certificate " + std::to_string(i) +
                                " cannot be read"));
    }
    roots.push_back(std::move(root));
  }
  return roots;
}

// Decoding the PEM blocks is the costly part: once per process. The certificates are
// immutable from then on, and each store only takes a reference to them.
const Roots& public_roots() {
  // Initialization of a static is thread-safe, so concurrent first callers wait for one parse. A
  // failure is kept too: later calls return the same error without trying again.
  static const Roots roots = read_public_roots();
  return roots;
}

}  // namespace

Result<X509StorePtr> make_acme_trust_store(const std::optional<std::string>& extra_ca_file) {
  const Roots& roots = public_roots();
  if (!roots) return fail(roots.error());
  X509StorePtr store(X509_STORE_new());
  if (!store) return fail(openssl_error("ACME HTTPS client: cannot create a trust store"));
  for (const X509Ptr& root : *roots) {
    // The store takes its own reference, so destroying it leaves the shared certificate intact.
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) {
      return fail(openssl_error("ACME HTTPS client: cannot add a built-in root certificate"));
    }
  }
  // The file adds to the built-in roots and does not replace them.
  if (extra_ca_file && X509_STORE_load_file(store.get(), extra_ca_file->c_str()) != 1) {
    return fail(openssl_error("ACME HTTPS client: cannot load " + *extra_ca_file));
  }
  return store;
}

}  // namespace morvi::acme
