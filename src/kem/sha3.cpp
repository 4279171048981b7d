#include "kem/sha3.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace morvi::kem {
namespace {

// Fetched explicitly once: OpenSSL 3.0 looks a digest up again at every initialisation when
// it is given by its legacy EVP_sha3_256() handle. Made after OpenSSL's own initialisation
// has registered its exit clean-up, so the handles are released before that runs.
struct Sha3Algorithms {
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);

  ~Sha3Algorithms() {
    for (EVP_MD* md : {sha3_256, sha3_512, shake128, shake256}) EVP_MD_free(md);
  }
};

const Sha3Algorithms& algorithms() noexcept {
  static const Sha3Algorithms fetched;
  return fetched;
}

}  // namespace

Sha3Context::Sha3Context() noexcept : ctx_(EVP_MD_CTX_new()) { failed_ = ctx_ == nullptr; }

Sha3Context::~Sha3Context() { EVP_MD_CTX_free(ctx_); }

void Sha3Context::sha3_256(std::initializer_list<ByteView> pieces, std::span<std::uint8_t, 32> out) noexcept {
  hash(algorithms().sha3_256, false, pieces, out);
}

void Sha3Context::sha3_512(std::initializer_list<ByteView> pieces, std::span<std::uint8_t, 64> out) noexcept {
  hash(algorithms().sha3_512, false, pieces, out);
}

void Sha3Context::shake128(std::initializer_list<ByteView> pieces, std::span<std::uint8_t> out) noexcept {
  hash(algorithms().shake128, true, pieces, out);
}

void Sha3Context::shake256(std::initializer_list<ByteView> pieces, std::span<std::uint8_t> out) noexcept {
  hash(algorithms().shake256, true, pieces, out);
}

void Sha3Context::hash(const EVP_MD* md, bool xof, std::initializer_list<ByteView> pieces,
                       std::span<std::uint8_t> out) noexcept {
  if (!failed_) {
    // Re-initialising reuses the context; OpenSSL releases the previous sponge state.
    bool ok = md != nullptr && EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
    for (ByteView piece : pieces) ok = ok && EVP_DigestUpdate(ctx_, piece.data(), piece.size()) == 1;
    if (xof) {
      ok = ok && EVP_DigestFinalXOF(ctx_, out.data(), out.size()) == 1;
    } else {
      unsigned int length = 0;
      ok = ok && EVP_DigestFinal_ex(ctx_, out.data(), &length) == 1 && length == out.size();
    }
    failed_ = !ok;
  }
  if (failed_) std::memset(out.data(), 0, out.size());
}

}  // namespace morvi::kem
