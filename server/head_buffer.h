#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vantori {

// The most a connection asks for in one read, and the most it keeps of a head without its end.
inline constexpr std::size_t kMaxHeadRead = 16'384;

// One connection's request head, gathered read by read up to the first CR LF CR LF.
class HeadBuffer {
 public:
  enum class State {
    Reading,   // no CR LF CR LF yet: read on
    Complete,  // the head is in; what followed it is dropped
    TooLarge,  // more than kMaxHeadRead bytes without CR LF CR LF: close without a response
  };

  // Adds the bytes of one read (at most kMaxHeadRead) and says where the head stands. The size
  // test follows the search, so a terminator within the first 2 * kMaxHeadRead bytes may still
  // complete a head; once Complete or TooLarge, more bytes change nothing. Pure; one thread.
  State add(std::string_view bytes);

  State state() const { return state_; }

  // The head once Complete (the bytes before CR LF CR LF, every invalid UTF-8 sequence replaced
  // by U+FFFD), handed over once; empty before.
  std::string takeHead() { return std::exchange(head_, {}); }

 private:
  std::string buffer_;
  std::string head_;
  State state_ = State::Reading;
};

}  // namespace vantori
