#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantori {

// One HTTP response as the router decides it; the connection writes it and closes.
struct Response {
  int status = 0;
  std::string reason;
  // The route's own header lines, besides the fixed Content-Length, Connection and Cache-Control.
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;
  // True when a manifest was sealed for this response (the server then reports a phone sync).
  bool manifestServed = false;

  bool operator==(const Response&) const = default;
};

// The status line, the three fixed header lines, the route's headers and the empty line. Pure.
std::string responseHead(const Response& response);

}  // namespace vantori
