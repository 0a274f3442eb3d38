#include "server/head_buffer.h"

#include "platform/utf8.h"

namespace vantori {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

HeadBuffer::State HeadBuffer::add(std::string_view bytes) {
  if (state_ != State::Reading) return state_;
  // Earlier bytes held no terminator, so the search starts just before the new ones.
  const std::size_t searchFrom = buffer_.size() >= kHeadEnd.size() - 1 ? buffer_.size() - (kHeadEnd.size() - 1) : 0;
  buffer_.append(bytes);
  const std::size_t end = buffer_.find(kHeadEnd, searchFrom);
  if (end != std::string::npos) {
    head_ = utf8::repair(std::string_view(buffer_).substr(0, end));
    state_ = State::Complete;
  } else if (buffer_.size() > kMaxHeadRead) {
    state_ = State::TooLarge;
  } else {
    return state_;
  }
  std::string().swap(buffer_);
  return state_;
}

}  // namespace vantori
