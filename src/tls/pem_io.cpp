/*
 * Steps through PEM text with a memory BIO that keeps the read position between calls, handing the
 * buffers OpenSSL allocates to the caller's PemBlock.
 */
#include "tls/pem_io.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace morvi::tls {

void PemBlock::reset() {
  // OpenSSL's free functions accept null, so this also works on an empty block or twice in a row.
  OPENSSL_free(name_);
  OPENSSL_free(header_);
  OPENSSL_clear_free(data_, static_cast<std::size_t>(length_));
  name_ = nullptr;
  header_ = nullptr;
  data_ = nullptr;
  length_ = 0;
}

PemReader::PemReader(std::string_view text) : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}

PemRead PemReader::next(PemBlock& out) {
  out.reset();
  if (PEM_read_bio(bio_.get(), &out.name_, &out.header_, &out.data_, &out.length_) != 1) {
    // PEM_read_bio may leave partial allocations behind on failure.
    out.reset();
    const unsigned long code = ERR_peek_last_error();
    // Running out of BEGIN lines is reported as an error too. Library and reason are tested
    // together because reason codes are unique only within one library.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();  // the normal end: no further block
      return PemRead::End;
    }
    return PemRead::Malformed;
  }
  return PemRead::Block;
}

}  // namespace morvi::tls
