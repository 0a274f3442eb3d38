#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantori {

// The secret shared with a paired phone: a bearer token and an AES-GCM key.
struct Pairing {
  std::string token;
  std::vector<std::uint8_t> key;

  // A fresh record from the secure random source: a 22-character URL-safe token (16 bytes) and a
  // 32-byte key. Never fails; aborts the process when the system has no working random source.
  static Pairing make();

  bool operator==(const Pairing&) const = default;
};

}  // namespace vantori
