#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantori::url {

// One item of a URL query: its name and, when the item holds an "=", its value (both decoded).
struct QueryItem {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const QueryItem&) const = default;
};

// The parts of an absolute URL (RFC 3986). `path` stays percent-encoded as written; the query
// items are percent-decoded ("+" stays "+"), a decoded text that is not UTF-8 is repaired.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::vector<QueryItem> queryItems;

  bool operator==(const Url&) const = default;
};

// `text` parsed as an absolute URL; nothing when it is not one by RFC 3986.
std::optional<Url> parse(std::string_view text);

// `text` with every "%XX" replaced by its byte; nothing when a "%" is not followed by two hex
// digits or the result is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace vantori::url
