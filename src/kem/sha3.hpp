#pragma once
// The four FIPS 202 functions ML-KEM needs (SHA3-256, SHA3-512, SHAKE128, SHAKE256), from
// OpenSSL. One Sha3Context serves the many hashes of one ML-KEM operation with a single
// OpenSSL digest context; the algorithms themselves are fetched once per process.
//
// Each call hashes the concatenation of its pieces, so callers can hash m || H(ek) or
// rho || j || i without joining buffers. OpenSSL 3.0 cannot squeeze an XOF in steps: a SHAKE
// call yields its whole output at once. OpenSSL wipes the sponge state when it releases it.
//
// A failure (OpenSSL could not allocate, or lacks the algorithms) is sticky: that call's
// output and every later one are zeros, and failed() tells the caller to discard its result.
// A caller's own failure on the way (an allocation) is recorded with mark_failed(), so one
// check at the end covers both. Nothing throws: the context is safe inside OpenSSL's
// provider callbacks.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/bytes.hpp"

struct evp_md_ctx_st;
struct evp_md_st;

namespace morvi::kem {

class Sha3Context {
 public:
  Sha3Context() noexcept;
  ~Sha3Context();
  Sha3Context(const Sha3Context&) = delete;
  Sha3Context& operator=(const Sha3Context&) = delete;

  void sha3_256(std::initializer_list<ByteView> pieces, std::span<std::uint8_t, 32> out) noexcept;
  void sha3_512(std::initializer_list<ByteView> pieces, std::span<std::uint8_t, 64> out) noexcept;
  void shake128(std::initializer_list<ByteView> pieces, std::span<std::uint8_t> out) noexcept;
  void shake256(std::initializer_list<ByteView> pieces, std::span<std::uint8_t> out) noexcept;

  bool failed() const { return failed_; }
  void mark_failed() { failed_ = true; }

 private:
  void hash(const evp_md_st* md, bool xof, std::initializer_list<ByteView> pieces,
            std::span<std::uint8_t> out) noexcept;

  evp_md_ctx_st* ctx_;
  bool failed_ = false;
};

}  // namespace morvi::kem
