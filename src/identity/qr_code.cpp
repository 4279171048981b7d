/*
 * Turns a text into a module matrix with libqrencode. encode_qr lets the library find the smallest
 * version at level M, retries at Q and H with that version as the minimum, keeps the last symbol
 * that did not grow, and copies its modules into a QrCode that outlives the library's object.
 */
#include "identity/qr_code.hpp"

#include <qrencode.h>

#include <memory>
#include <string>

namespace morvi::identity {

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

QRecLevel to_library(QrLevel level) {
  switch (level) {
    case QrLevel::L: return QR_ECLEVEL_L;
    case QrLevel::M: return QR_ECLEVEL_M;
    case QrLevel::Q: return QR_ECLEVEL_Q;
    case QrLevel::H: return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_M;
}

// Version 0 lets the encoder pick the smallest version; a given version is a minimum.
QrPtr encode(const std::string& text, int version, QrLevel level) {
  return QrPtr(QRcode_encodeString8bit(text.c_str(), version, to_library(level)));
}

}  // namespace

Result<QrEncoded> encode_qr(std::string_view text) {
  const std::string data(text);
  // The encoder takes a C string and would stop at the first NUL, so only part of such a text
  // would be encoded.
  if (data.find('\0') != std::string::npos) return fail(Error("the invite is too long for a QR code"));
  QrPtr best = encode(data, 0, QrLevel::M);
  if (!best) return fail(Error("the invite is too long for a QR code"));
  const int version = best->version;
  QrLevel level = QrLevel::M;
  for (QrLevel higher : {QrLevel::Q, QrLevel::H}) {
    QrPtr candidate = encode(data, version, higher);
    if (!candidate || candidate->version != version) break;
    best = std::move(candidate);
    level = higher;
  }
  const int size = best->width;
  std::vector<bool> dark(static_cast<std::size_t>(size) * size);
  // The library keeps the colour in the lowest bit of each module byte; the other bits are flags.
  for (int i = 0; i < size * size; ++i) dark[static_cast<std::size_t>(i)] = (best->data[i] & 1) != 0;
  return QrEncoded{QrCode(size, version, std::move(dark)), level};
}

}  // namespace morvi::identity
