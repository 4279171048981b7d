/*
 * Draws a QrCode by walking it two rows at a time and picking one block character for each
 * vertical pair of modules, quiet zone included.
 */
#include "identity/qr_text.hpp"

namespace morvi::identity {

namespace {
constexpr std::string_view kFullBlock = "\u2588";
constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kTerminalColours = "\x1b[30;107m";
constexpr std::string_view kTerminalReset = "\x1b[0m";
}  // namespace

std::string render_qr_text(const QrCode& code, bool terminal) {
  const int n = code.size();
  // Coordinates outside the symbol read as light, which draws the quiet zone without a padded
  // copy. With n = 21, y runs from -4 to 24, giving 15 lines, and row 25 below the last one is
  // light too.
  auto module = [&](int x, int y) { return x >= 0 && y >= 0 && x < n && y < n && code.dark(x, y); };
  std::string out;
  for (int y = -kQrQuietZone; y < n + kQrQuietZone; y += 2) {
    if (terminal) out += kTerminalColours;
    for (int x = -kQrQuietZone; x < n + kQrQuietZone; ++x) {
      bool top = module(x, y);
      bool bottom = module(x, y + 1);
      if (!terminal) {
        top = !top;
        bottom = !bottom;
      }
      if (top && bottom) out += kFullBlock;
      else if (top) out += kUpperHalf;
      else if (bottom) out += kLowerHalf;
      else out += ' ';
    }
    if (terminal) out += kTerminalReset;
    out += '\n';
  }
  return out;
}

}  // namespace morvi::identity
