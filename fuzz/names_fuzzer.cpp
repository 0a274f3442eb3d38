// Handle normalisation and export file names on arbitrary text (repaired to UTF-8 first, as every
// text is where it enters the program).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "contacts/contact_names.h"
#include "export/exporter.h"
#include "fuzz/fuzz_support.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

using namespace vantori;

namespace {

// The two kinds of handle are told apart by '@' alone. The count, numeric and idempotence checks
// below apply only to handles without one, hence the early return.
void checkNormalized(const std::string& handle) {
  const std::string key = ContactNames::normalize(handle);
  fuzzing::require(utf8::isValid(key), "normalised handle is valid UTF-8");
  if (handle.find('@') != std::string::npos) {
    fuzzing::require(key == text::lowercase(handle), "an address is lower-cased whole");
    return;
  }
  // The limit counts grapheme clusters, not bytes, because a numeric character outside ASCII takes
  // several bytes in UTF-8. An empty key passes, since the loop then has nothing to check.
  const auto clusters = text::graphemes(key);
  fuzzing::require(clusters.size() <= 10, "a number keeps at most 10 characters");
  for (const std::string_view cluster : clusters) {
    fuzzing::require(text::startsWithNumeric(cluster), "a number keeps only number characters");
  }
  fuzzing::require(ContactNames::normalize(key) == key, "normalising twice changes nothing");
}

void checkFileNames(const std::string& title, std::int64_t chatID) {
  const std::string safe = Exporter::safeFileName(title);
  fuzzing::require(utf8::isValid(safe), "safe title is valid UTF-8");
  fuzzing::require(safe.find_first_of("\\/:*?\"<>|") == std::string::npos, "safe title has no reserved character");
  for (const char c : safe) {
    const auto b = static_cast<unsigned char>(c);
    fuzzing::require(b >= 0x20 && b != 0x7F, "safe title has no control character");
  }
  // U+0080 to U+009F are encoded as C2 followed by 80 to 9F, so the byte after each C2 decides: C2
  // 85 fails, C2 A9 passes. The UTF-8 check above comes first, so a C2 here has a byte after it.
  for (std::size_t at = safe.find('\xC2'); at != std::string::npos; at = safe.find('\xC2', at + 1)) {
    const auto next = static_cast<unsigned char>(safe[at + 1]);
    fuzzing::require(next < 0x80 || next > 0x9F, "safe title has no C1 control character");
  }
  fuzzing::require(text::graphemes(safe).size() <= 100, "safe title keeps at most 100 characters");

  const std::string name = Exporter::exportFileName(title, chatID);
  // For chat 7 the tail is " (7) Vantori Wrapped.jsonl.txt", 30 bytes. The longest id, 20
  // characters with its minus sign, makes it 49, and the title has to fit in what the limit
  // leaves.
  const std::string tail = " (" + std::to_string(chatID) + ") Vantori Wrapped.jsonl.txt";
  fuzzing::require(name.size() <= Exporter::kMaxFileNameBytes, "file name is at most 255 bytes");
  fuzzing::require(name.find('/') == std::string::npos, "file name holds no /");
  fuzzing::require(name.find('\0') == std::string::npos, "file name holds no NUL");
  fuzzing::require(utf8::isValid(name), "file name is valid UTF-8");
  fuzzing::require(Exporter::isPlainFileName(name), "file name names an entry in the folder");
  fuzzing::require(name.ends_with(tail), "file name ends with the chat's tail");
  // The title may be cut to fit but not otherwise changed, so only a prefix is compared. The
  // ends_with check has to come first, or the subtraction could wrap.
  fuzzing::require(safe.starts_with(name.substr(0, name.size() - tail.size())), "file name starts with the safe title");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes, when there are that many, pick the chat id; all bytes make the text.
  std::int64_t chatID = 0;
  // The bytes are copied because data need not be aligned for a 64-bit integer. Negative ids can
  // occur, and shorter inputs keep id 0.
  if (size >= sizeof chatID) std::memcpy(&chatID, data, sizeof chatID);
  const std::string text = utf8::repair(fuzzing::asText(data, size));
  checkNormalized(text);
  checkFileNames(text, chatID);
  return 0;
}
