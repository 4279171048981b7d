#pragma once
// A QR code drawn with block characters, two module rows per line, with a 4-module quiet
// zone on every side: U+2588 (both dark), U+2580 (top dark), U+2584 (bottom dark), space.
// On a terminal each line is wrapped in black-on-bright-white colours; elsewhere the
// modules are inverted so the code reads as light blocks on a dark screen.

#include <string>

#include "identity/qr_code.hpp"

namespace morvi::identity {

inline constexpr int kQrQuietZone = 4;

// (n + 9) / 2 lines of n + 8 characters, each ending with a line feed.
std::string render_qr_text(const QrCode& code, bool terminal);

}  // namespace morvi::identity
