#include "contacts/vcard.h"

#include <unicode/unistr.h>

#include <cstdint>
#include <optional>

#include "platform/utf8.h"

namespace vantori::vcard {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

bool containsIgnoringCase(std::string_view s, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (equalsIgnoringCase(s.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view unquoted(std::string_view s) {
  s = trimmed(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

std::string fromUtf16(std::string_view bytes, const char* encoding) {
  const icu::UnicodeString text(bytes.data(), static_cast<std::int32_t>(bytes.size()), encoding);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The file as UTF-8 bytes (not yet repaired): a byte order mark is dropped, UTF-16 converted.
std::string fileText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return fromUtf16(bytes.substr(2), "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF")) return fromUtf16(bytes.substr(2), "UTF-16BE");
  // WORKAROUND: some Windows address books write UTF-16 without a byte order mark; no vCard in an
  // 8-bit encoding holds a NUL byte among its first two.
  if (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0') return fromUtf16(bytes, "UTF-16LE");
  if (bytes.size() >= 2 && bytes[0] == '\0' && bytes[1] != '\0') return fromUtf16(bytes, "UTF-16BE");
  return std::string(bytes);
}

// Splits text into physical lines at CR LF, LF or a lone CR.
class PhysicalLines {
 public:
  explicit PhysicalLines(std::string_view text) : text_(text) {}

  std::optional<std::string_view> peek() const {
    if (position_ >= text_.size()) return std::nullopt;
    return text_.substr(position_, lineEnd() - position_);
  }

  void advance() {
    const std::size_t end = lineEnd();
    position_ = end;
    if (position_ < text_.size() && text_[position_] == '\r') ++position_;
    if (position_ < text_.size() && text_[position_] == '\n') ++position_;
  }

 private:
  std::size_t lineEnd() const {
    const std::size_t end = text_.find_first_of("\r\n", position_);
    return end == std::string_view::npos ? text_.size() : end;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

std::size_t colonOutsideQuotes(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return i;
  }
  return std::string_view::npos;
}

bool isQuotedPrintable(std::string_view line) {
  const std::size_t colon = colonOutsideQuotes(line);
  return colon != std::string_view::npos && containsIgnoringCase(line.substr(0, colon), "QUOTED-PRINTABLE");
}

// The next logical line: folded lines unfolded (a line break followed by a space or tab joins the
// lines, dropping that one character) and quoted-printable soft line breaks ("=" at the end) joined.
std::optional<std::string> nextLogicalLine(PhysicalLines& lines) {
  std::optional<std::string_view> first;
  while ((first = lines.peek()) && first->empty()) lines.advance();
  if (!first) return std::nullopt;
  std::string line(*first);
  lines.advance();
  std::optional<bool> quotedPrintable;  // known once the line's colon has been read
  const auto inQuotedPrintable = [&] {
    if (!quotedPrintable && colonOutsideQuotes(line) != std::string_view::npos) {
      quotedPrintable = isQuotedPrintable(line);
    }
    return quotedPrintable.value_or(false);
  };
  for (std::optional<std::string_view> next; (next = lines.peek());) {
    if (!next->empty() && (next->front() == ' ' || next->front() == '\t')) {
      line.append(next->substr(1));
    } else if (line.ends_with('=') && inQuotedPrintable() &&
               !equalsIgnoringCase(trimmed(*next), "END:VCARD")) {
      line.pop_back();
      line.append(*next);
    } else {
      break;
    }
    lines.advance();
  }
  return line;
}

struct Parameter {
  std::string_view name;   // empty for a bare value (vCard 2.1 "TEL;CELL")
  std::string_view value;
};

struct ContentLine {
  std::string_view name;  // without its group ("item1.")
  std::vector<Parameter> parameters;
  std::string_view value;

  std::optional<std::string_view> parameter(std::string_view key) const {
    for (const auto& p : parameters) {
      if (equalsIgnoringCase(p.name, key)) return p.value;
    }
    return std::nullopt;
  }

  bool hasBareParameter(std::string_view value) const {
    for (const auto& p : parameters) {
      if (p.name.empty() && equalsIgnoringCase(p.value, value)) return true;
    }
    return false;
  }
};

std::optional<ContentLine> parseContentLine(std::string_view line) {
  const std::size_t colon = colonOutsideQuotes(line);
  if (colon == std::string_view::npos) return std::nullopt;
  ContentLine content;
  content.value = line.substr(colon + 1);
  const std::string_view head = line.substr(0, colon);
  std::size_t start = 0;
  bool quoted = false;
  bool first = true;
  for (std::size_t i = 0; i <= head.size(); ++i) {
    if (i < head.size() && head[i] == '"') quoted = !quoted;
    if (i < head.size() && (head[i] != ';' || quoted)) continue;
    const std::string_view part = head.substr(start, i - start);
    start = i + 1;
    if (first) {
      first = false;
      std::string_view name = trimmed(part);
      if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
      content.name = name;
    } else if (const std::size_t equals = part.find('='); equals != std::string_view::npos) {
      content.parameters.push_back({trimmed(part.substr(0, equals)), unquoted(part.substr(equals + 1))});
    } else {
      content.parameters.push_back({{}, unquoted(part)});
    }
  }
  return content;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decodeQuotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '=' && i + 1 == s.size()) {
      // A soft line break left at the very end of the value.
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isUtf8Name(std::string_view charset) {
  return equalsIgnoringCase(charset, "UTF-8") || equalsIgnoringCase(charset, "UTF8");
}

// `bytes` in `charset` as valid UTF-8; an unknown charset reads as UTF-8.
std::string toUtf8(std::string_view bytes, std::string_view charset) {
  if (!charset.empty() && !isUtf8Name(charset)) {
    const std::string name(charset);
    const icu::UnicodeString text(bytes.data(), static_cast<std::int32_t>(bytes.size()), name.c_str());
    if (!text.isBogus()) {
      std::string out;
      text.toUTF8String(out);
      return utf8::repair(out);
    }
  }
  return utf8::repair(bytes);
}

// The property's value as UTF-8 text with transfer encoding and charset undone; none for binary data.
std::optional<std::string> decodedValue(const ContentLine& line) {
  const std::string_view encoding = line.parameter("ENCODING").value_or("");
  if (equalsIgnoringCase(encoding, "B") || equalsIgnoringCase(encoding, "BASE64") ||
      line.hasBareParameter("BASE64")) {
    return std::nullopt;
  }
  const bool quotedPrintable =
      equalsIgnoringCase(encoding, "QUOTED-PRINTABLE") || line.hasBareParameter("QUOTED-PRINTABLE");
  const std::string raw = quotedPrintable ? decodeQuotedPrintable(line.value) : std::string(line.value);
  return toUtf8(raw, line.parameter("CHARSET").value_or(""));
}

// Text with the backslash escapes of vCard undone: \n \N \\ \, \; \: ; any other backslash stays.
std::string unescaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char next = s[i + 1];
    if (next == 'n' || next == 'N') {
      out += '\n';
    } else if (next == '\\' || next == ',' || next == ';' || next == ':') {
      out += next;
    } else {
      out += '\\';
      out += next;
    }
    ++i;
  }
  return out;
}

// The components of a structured value (split at every ";" not escaped), each unescaped.
std::vector<std::string> components(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i + 1 < s.size() && s[i] == '\\') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] != ';') continue;
    parts.push_back(unescaped(s.substr(start, i - start)));
    start = i + 1;
  }
  return parts;
}

std::string phoneNumber(const ContentLine& line, const std::string& value) {
  const bool uri = equalsIgnoringCase(line.parameter("VALUE").value_or(""), "uri");
  std::string number = uri ? value : unescaped(value);
  if (startsWithIgnoringCase(number, "tel:")) number.erase(0, 4);
  return number;
}

// One card being read.
struct OpenCard {
  Card card;
  bool hasN = false;
  bool hasOrg = false;
  std::optional<std::string> formattedName;
  int embeddedDepth = 0;       // inside a vCard 2.1 AGENT card embedded in this one
  bool agentPending = false;   // the previous line was an AGENT property with an empty value

  Card finished() && {
    if (!hasN && formattedName) card.givenName = std::move(*formattedName);
    return std::move(card);
  }

  void take(const ContentLine& line) {
    agentPending = false;
    const std::string_view name = line.name;
    if (equalsIgnoringCase(name, "AGENT")) {
      // vCard 2.1 embeds the agent's card on the lines that follow, its BEGIN line on the next
      // line or as the AGENT value itself.
      const std::string_view value = trimmed(line.value);
      agentPending = value.empty();
      if (equalsIgnoringCase(value, "BEGIN:VCARD")) embeddedDepth = 1;
      return;
    }
    const bool isN = equalsIgnoringCase(name, "N");
    const bool isFN = equalsIgnoringCase(name, "FN");
    const bool isOrg = equalsIgnoringCase(name, "ORG");
    const bool isTel = equalsIgnoringCase(name, "TEL");
    const bool isEmail = equalsIgnoringCase(name, "EMAIL");
    if (!(isN || isFN || isOrg || isTel || isEmail)) return;
    if ((isN && hasN) || (isOrg && hasOrg) || (isFN && formattedName)) return;  // the first one counts
    const std::optional<std::string> value = decodedValue(line);
    if (!value) return;
    if (isN) {
      hasN = true;
      const std::vector<std::string> parts = components(*value);
      card.familyName = parts[0];
      if (parts.size() > 1) card.givenName = parts[1];
    } else if (isOrg) {
      hasOrg = true;
      card.organizationName = components(*value)[0];
    } else if (isFN) {
      formattedName = unescaped(*value);
    } else if (isTel) {
      if (std::string number = phoneNumber(line, *value); !number.empty()) {
        card.phoneNumbers.push_back(std::move(number));
      }
    } else if (std::string address = unescaped(*value); !address.empty()) {
      card.emailAddresses.push_back(std::move(address));
    }
  }
};

bool isVCardMarker(const ContentLine& line, std::string_view marker) {
  return equalsIgnoringCase(line.name, marker) && equalsIgnoringCase(trimmed(line.value), "VCARD");
}

}  // namespace

std::vector<Card> parse(std::string_view bytes) {
  const std::string text = fileText(bytes);
  std::vector<Card> cards;
  std::optional<OpenCard> open;
  PhysicalLines lines(text);
  while (const std::optional<std::string> logical = nextLogicalLine(lines)) {
    const std::optional<ContentLine> line = parseContentLine(*logical);
    if (!line) continue;  // not a content line: garbage between cards or a broken line inside one
    if (isVCardMarker(*line, "BEGIN")) {
      if (open && (open->agentPending || open->embeddedDepth > 0)) {
        ++open->embeddedDepth;
        open->agentPending = false;
      } else {
        // A card still open here never got its END line: it is dropped.
        open.emplace();
      }
      continue;
    }
    if (!open) continue;
    if (isVCardMarker(*line, "END")) {
      if (open->embeddedDepth > 0) {
        --open->embeddedDepth;
        continue;
      }
      cards.push_back(std::move(*open).finished());
      open.reset();
      continue;
    }
    if (open->embeddedDepth == 0) open->take(*line);
  }
  return cards;
}

}  // namespace vantori::vcard
