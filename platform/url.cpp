/*
 * Splits URL text into its separate parts. The uriparser library checks the grammar and yields
 * text ranges, which parse copies into an owned Url. The query is kept twice: as written, and as
 * items split at "&" and "=" and then percent-decoded. User information and a fragment are not
 * carried over. percentDecode shares the byte decoder but refuses the ill-formed UTF-8 that the
 * query items have repaired.
 */
#include "platform/url.h"

#include <uriparser/Uri.h>

#include "platform/utf8.h"

namespace vantori::url {
namespace {

// Owns the members of a parsed UriUriA.
class ParsedUri {
 public:
  ParsedUri() = default;
  ~ParsedUri() {
    if (parsed_) uriFreeUriMembersA(&uri_);
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  // The ranges in uri_ point into `text`, so it must outlive this object. Call this once per
  // object: a second parse would overwrite members that uri_ still owns.
  bool parse(const std::string& text) {
    const char* errorPos = nullptr;
    parsed_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos) == URI_SUCCESS;
    return parsed_;
  }
  const UriUriA& uri() const { return uri_; }

 private:
  UriUriA uri_{};
  bool parsed_ = false;
};

std::string rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte-wise percent-decoding; nothing on a malformed "%" sequence.
std::optional<std::string> decodeBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // passes and gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string decodeQueryPart(std::string_view text) {
  auto bytes = decodeBytes(text);
  // The parser has already checked every "%" sequence; only the UTF-8 form can be wrong here.
  if (!bytes) return utf8::repair(text);
  return utf8::repair(*bytes);
}

// Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its item. "a=b=c&d&"
// gives a with the value "b=c", d without a value, and a last item with an empty name.
std::vector<QueryItem> splitQuery(std::string_view query) {
  std::vector<QueryItem> items;
  if (query.empty()) return items;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = query.find('&', start);
    const std::string_view part = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t equals = part.find('=');
    QueryItem item;
    if (equals == std::string_view::npos) {
      item.name = decodeQueryPart(part);
    } else {
      item.name = decodeQueryPart(part.substr(0, equals));
      item.value = decodeQueryPart(part.substr(equals + 1));
    }
    items.push_back(std::move(item));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return items;
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
  const std::string owned(text);
  ParsedUri parsed;
  if (!parsed.parse(owned)) return std::nullopt;
  const UriUriA& uri = parsed.uri();
  if (uri.scheme.first == nullptr) return std::nullopt;

  Url url;
  url.scheme = rangeText(uri.scheme);
  url.host = rangeText(uri.hostText);
  if (uri.portText.first != nullptr) url.port = rangeText(uri.portText);
  const bool hasAuthority = uri.hostText.first != nullptr;
  if (uri.pathHead != nullptr) {
    // Segments come without their slashes. The leading one is added here and the others between
    // segments, so "a" and "b" after a host become "/a/b".
    if (hasAuthority || uri.absolutePath) url.path = "/";
    bool first = true;
    for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
      if (!first) url.path += '/';
      url.path += rangeText(segment->text);
      first = false;
    }
  } else if (uri.absolutePath) {
    url.path = "/";
  }
  if (uri.query.first != nullptr) {
    url.query = rangeText(uri.query);
    url.queryItems = splitQuery(*url.query);
  }
  return url;
}

std::optional<std::string> percentDecode(std::string_view text) {
  auto bytes = decodeBytes(text);
  if (!bytes || !utf8::isValid(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace vantori::url
