#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantori {

// The request line and header lines of one request head.
struct RequestHead {
  std::string method;
  // The second field of the request line exactly as received (path and query).
  std::string target;
  // Lower-cased, untrimmed header names to trimmed values; a later line replaces an earlier one.
  std::map<std::string, std::string> headers;

  bool operator==(const RequestHead&) const = default;
};

// Parses a head (valid UTF-8, without its final CR LF CR LF); nothing when the request line holds
// fewer than two space-separated fields. Pure.
std::optional<RequestHead> parseRequestHead(std::string_view head);

}  // namespace vantori
