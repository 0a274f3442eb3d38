/*
 * Turns bytes into base64 text and back, in the standard and the URL-safe alphabet. Both encoders
 * share one loop that differs only in alphabet and padding. Both decoders first strip up to two
 * "=" and then hand the bare symbols to one routine, which looks each up in a table built at
 * compile time from the same alphabet the encoder uses. Nothing is kept between calls.
 */
#include "platform/base64.h"

#include <array>

namespace vantori::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8. Unpadded output may use less.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5 and
    // 46, giving "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second with four zero bits at its end: "M" gives "TQ", or
  // "TQ==" when padded.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using Table = std::array<std::int8_t, 256>;

constexpr Table makeTable(const char* alphabet) {
  Table table{};
  // Zero is the value of "A", so symbols outside the alphabet need a mark of their own.
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr Table kStandardTable = makeTable(kStandard);
constexpr Table kUrlSafeTable = makeTable(kUrlSafe);

// Decodes unpadded symbols. Unused low bits of a final partial group are ignored, as Foundation's
// decoder ignores them, so a text the phone side accepts is accepted here too.
std::optional<std::vector<std::uint8_t>> decodeSymbols(std::string_view text, const Table& table) {
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const std::int8_t value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator; at most the low 12 are still needed
    // here.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encodeWith(bytes, kStandard, true); }

std::string encodeUrlSafe(std::span<const std::uint8_t> bytes) { return encodeWith(bytes, kUrlSafe, false); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Stops at two, so a third "=" stays in the text and fails the table lookup. Empty text decodes
  // to an empty vector, not to nothing.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeSymbols(text.substr(0, text.size() - padding), kStandardTable);
}

std::optional<std::vector<std::uint8_t>> decodeUrlSafe(std::string_view text) {
  // Padding is stripped only from a full multiple of 4: "TQ==" and "TQ" decode, but "TQ=" keeps
  // its "=" and is refused.
  if (text.size() % 4 == 0) {
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return decodeSymbols(text.substr(0, text.size() - padding), kUrlSafeTable);
  }
  return decodeSymbols(text, kUrlSafeTable);
}

}  // namespace vantori::base64
