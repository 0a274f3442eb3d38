#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantori {

// A square grey-scale raster: `width` x `width` pixels, row-major, 0 black and 255 white.
struct QRImage {
  int width = 0;
  int modules = 0;  // modules across the drawn code, quiet zone included
  std::vector<std::uint8_t> pixels;

  bool operator==(const QRImage&) const = default;
};

namespace QR {

// `text` (its UTF-8 bytes) as a level-M QR code with a 4-module white quiet zone, scaled by nearest
// neighbour to round(size) pixels square; none when the text does not fit any version, or the size is
// not finite, rounds below 1 or above 46,340 pixels. Any thread.
std::optional<QRImage> image(std::string_view text, double size);

}  // namespace QR
}  // namespace vantori
