#pragma once
// Owning handles for the OpenSSL objects read from PEM text, and a reader that walks the
// PEM blocks of a text one at a time. Internal to src/tls: it pulls in OpenSSL headers.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "base/bytes.hpp"
#include "base/openssl_ptr.hpp"

namespace morvi::tls {

// One decoded PEM block. Owns OpenSSL's buffers; the body is wiped when freed, since it
// may hold a private key.
class PemBlock {
 public:
  PemBlock() = default;
  ~PemBlock() { reset(); }
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;

  // The type from the BEGIN line ("CERTIFICATE", "PRIVATE KEY", ...).
  std::string_view label() const { return name_ == nullptr ? std::string_view() : std::string_view(name_); }
  // True when the block carries headers, as a legacy encrypted block ("Proc-Type: 4,ENCRYPTED") does.
  bool has_headers() const { return header_ != nullptr && header_[0] != '\0'; }
  // The DER body.
  ByteView der() const { return ByteView(data_, static_cast<std::size_t>(length_)); }

 private:
  friend class PemReader;
  void reset();

  char* name_ = nullptr;
  char* header_ = nullptr;
  unsigned char* data_ = nullptr;
  long length_ = 0;
};

enum class PemRead {
  Block,      // `out` holds the next block
  End,        // no further block; OpenSSL's error queue is cleared
  Malformed,  // a bad start line, a block without its end line or bad base64; the cause
              // stays on OpenSSL's error queue for the caller to report
};

// Walks the PEM blocks of a text in order; text outside blocks is skipped. The text must
// outlive the reader.
class PemReader {
 public:
  explicit PemReader(std::string_view text);
  // False when the reader could not be made (out of memory).
  bool valid() const { return bio_ != nullptr; }
  // Reads the next block into `out` (replacing what it held).
  PemRead next(PemBlock& out);

 private:
  BioPtr bio_;
};

}  // namespace morvi::tls
