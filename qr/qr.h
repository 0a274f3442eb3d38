#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_interfaces.h"

namespace vantori {

// A square grey-scale raster: `width` x `width` pixels, row-major, 0 black and 255 white.
struct QRImage {
  int width = 0;
  int modules = 0;  // modules across the drawn code, quiet zone included
  std::vector<std::uint8_t> pixels;

  bool operator==(const QRImage&) const = default;
};

namespace QR {

// The computer's LAN IPv4 address as numeric text, picked from the system's interface list by
// pickLocalIPv4; none when the list cannot be read or nothing qualifies. Any thread.
std::optional<std::string> localIPv4();

// The IPv4 text of the first up interface named "en…", "eth…" or "wl…" in list order, "en0" winning
// over all others; none when no entry qualifies. Pure.
std::optional<std::string> pickLocalIPv4(const std::vector<net::InterfaceEntry>& entries);

// `text` (its UTF-8 bytes) as a level-M QR code with a 4-module white quiet zone, scaled by nearest
// neighbour to round(size) pixels square; none when the text does not fit any version, or the size is
// not finite, rounds below 1 or above 46,340 pixels. Any thread.
std::optional<QRImage> image(std::string_view text, double size);

}  // namespace QR
}  // namespace vantori
