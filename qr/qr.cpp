/*
 * Draws text as a QR code in a square grey-scale raster. libqrencode builds the module matrix;
 * image then maps pixels to modules and blackens the dark ones on a white ground.
 */
#include "qr/qr.h"

#include <qrencode.h>

#include <cmath>
#include <cstddef>
#include <memory>

namespace vantori::QR {
namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeFree>;

constexpr int kQuietZone = 4;
// Largest width whose pixel count still fits an int.
constexpr double kMaxWidth = 46340;

}  // namespace

std::optional<QRImage> image(std::string_view text, double size) {
  if (!std::isfinite(size)) return std::nullopt;
  const double rounded = std::round(size);
  // Checked while still a double, because converting an out-of-range value to int is undefined.
  // 0.5 rounds to 1 and passes; 0.4 rounds to 0 and does not.
  if (rounded < 1 || rounded > kMaxWidth) return std::nullopt;

  QRcodePtr code(QRcode_encodeData(static_cast<int>(text.size()),
                                   reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;

  QRImage result;
  result.width = static_cast<int>(rounded);
  result.modules = code->width + 2 * kQuietZone;
  const auto width = static_cast<std::size_t>(result.width);
  const auto modules = static_cast<std::size_t>(result.modules);
  result.pixels.assign(width * width, 255);

  // Each pixel takes the module under its centre: floor((p + 0.5) * modules / width), in integers.
  std::vector<int> moduleAt(width);
  for (std::size_t p = 0; p < width; ++p) {
    // Subtracting the quiet zone makes border pixels negative or at least the code's width. With
    // 29 modules on 58 pixels, p = 7 gives 435 / 116 = 3, so -1 (border), and p = 8 gives 493 /
    // 116 = 4, so column 0.
    moduleAt[p] = static_cast<int>(((2 * p + 1) * modules) / (2 * width)) - kQuietZone;
  }
  const int codeWidth = code->width;
  for (std::size_t y = 0; y < width; ++y) {
    const int row = moduleAt[y];
    if (row < 0 || row >= codeWidth) continue;
    const unsigned char* codeRow = code->data + static_cast<std::size_t>(row) * codeWidth;
    std::uint8_t* out = result.pixels.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      const int column = moduleAt[x];
      // Only the lowest bit of a module byte says dark; the others hold unrelated flags.
      if (column >= 0 && column < codeWidth && (codeRow[column] & 1) != 0) out[x] = 0;
    }
  }
  return result;
}

}  // namespace vantori::QR
