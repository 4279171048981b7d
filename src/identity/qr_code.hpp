#pragma once
// A QR Model 2 symbol for a text: the smallest version (1 to 40) that holds it at error
// correction level M, raised to Q and then H while the data still fits that same version;
// the mask is chosen by the encoder.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace morvi::identity {

class QrCode {
 public:
  QrCode(int size, int version, std::vector<bool> dark) : size_(size), version_(version), dark_(std::move(dark)) {}

  int size() const { return size_; }
  int version() const { return version_; }
  // Dark module at (x, y); 0 <= x, y < size.
  bool dark(int x, int y) const { return dark_[static_cast<std::size_t>(y) * size_ + x]; }

 private:
  int size_;
  int version_;
  std::vector<bool> dark_;
};

enum class QrLevel : std::uint8_t { L, M, Q, H };

struct QrEncoded {
  QrCode code;
  QrLevel level;
};

// Fails with "the invite is too long for a QR code" when version 40 cannot hold the text.
Result<QrEncoded> encode_qr(std::string_view text);

}  // namespace morvi::identity
