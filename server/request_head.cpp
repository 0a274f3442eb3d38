/*
 * Turns the text of a request head into its method, target and header map. The head is cut at each
 * CR LF, the first line at spaces and each further line at its first colon. Header lines without a
 * colon are skipped.
 */
#include "server/request_head.h"

#include <vector>

#include "platform/unicode_text.h"

namespace vantori {
namespace {

// Gives at least one line, even for an empty head; parseRequestHead relies on that when it calls
// lines.front(). The views point into `head`.
std::vector<std::string_view> splitLines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      return lines;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
}

// Runs of spaces make no empty fields: "GET  /a" gives "GET" and "/a".
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

std::optional<RequestHead> parseRequestHead(std::string_view head) {
  const std::vector<std::string_view> lines = splitLines(head);
  const std::vector<std::string_view> fields = splitFields(lines.front());
  if (fields.size() < 2) return std::nullopt;

  RequestHead request;
  request.method = std::string(fields[0]);
  request.target = std::string(fields[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.insert_or_assign(text::lowercase(line.substr(0, colon)), text::trimSpaces(line.substr(colon + 1)));
  }
  return request;
}

}  // namespace vantori
