// Gathering a request head read by read, as a connection does, without sockets.

#include "server/head_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantori {
namespace {

using State = HeadBuffer::State;

// Keeps one state per read, so a case can tell on which read the head completed and not just that
// it did.
struct Fed {
  std::vector<State> states;  // after each read
  std::string head;
};

// The head is taken once, after the last read, whatever the state is by then. For a buffer that is
// still reading or too large, the cases expect it to be empty.
Fed feed(const std::vector<std::string>& reads) {
  HeadBuffer buffer;
  Fed fed;
  for (const std::string& bytes : reads) fed.states.push_back(buffer.add(bytes));
  fed.head = buffer.takeHead();
  return fed;
}

TEST(HeadBuffer, headCompletesOnTheReadThatEndsItsTerminatorWhereverReadsSplitIt) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<State> states;
    std::string head;
  };
  // The head ends at the first CR LF CR LF and does not include it. In the case of the lone pairs
  // the bytes are A CR LF B CR LF CR C LF CR LF: the C interrupts the sequence, so the four bytes
  // never stand together. In the last case the 20,000 bytes exceed the size limit, but a completed
  // buffer stays complete.
  const Case cases[] = {
      {"one read", {"GET / HTTP/1.1\r\n\r\n"}, {State::Complete}, "GET / HTTP/1.1"},
      {"terminator split 1+3", {"GET /\r", "\n\r\n"}, {State::Reading, State::Complete}, "GET /"},
      {"terminator split 3+1", {"GET /\r\n\r", "\n"}, {State::Reading, State::Complete}, "GET /"},
      {"byte by byte", {"A", "\r", "\n", "\r", "\n"},
       {State::Reading, State::Reading, State::Reading, State::Reading, State::Complete}, "A"},
      {"empty reads in between", {"", "A\r\n", "", "\r\n"},
       {State::Reading, State::Reading, State::Reading, State::Complete}, "A"},
      {"a body after the head is dropped", {"A\r\n\r\nbody\r\n\r\nmore"}, {State::Complete}, "A"},
      {"the first terminator ends the head", {"A\r\n\r\n\r\n"}, {State::Complete}, "A"},
      {"lone CR LF pairs do not end it", {"A\r\nB\r\n", "\rC\n\r\n"}, {State::Reading, State::Reading}, ""},
      {"an empty head", {"\r\n\r\n"}, {State::Complete}, ""},
      {"invalid UTF-8 is replaced", {"GET /\xFF\xC3", "\r\n\r\n"}, {State::Reading, State::Complete},
       "GET /\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"later reads change nothing", {"A\r\n\r\n", "B\r\n\r\n", std::string(20'000, 'x')},
       {State::Complete, State::Complete, State::Complete}, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = feed(c.reads);
    EXPECT_EQ(fed.states, c.states);
    EXPECT_EQ(fed.head, c.head);
  }
}

TEST(HeadBuffer, sizeLimitIsTestedAfterTheSearch) {
  const std::string full(kMaxHeadRead, 'p');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<State> states;
    std::size_t headSize;
  };
  // A read is searched for the terminator before its size counts. In the fourth case 16,384 bytes
  // are followed by 16,380 more and the terminator: that is 32,768 bytes in all, twice the limit,
  // yet the head completes with 32,764. Without a terminator 16,384 bytes are still kept, and
  // 16,383 + 2 = 16,385 are too many. Too large is final, so a terminator that comes later changes
  // nothing.
  const Case cases[] = {
      {"16384 bytes without terminator are kept", {full}, {State::Reading}, 0},
      {"one more byte is too much", {full, "p"}, {State::Reading, State::TooLarge}, 0},
      {"too much in one read", {full.substr(1), "pp"}, {State::Reading, State::TooLarge}, 0},
      {"a terminator in the read after a full buffer still completes", {full, full.substr(4) + "\r\n\r\n"},
       {State::Reading, State::Complete}, 2 * kMaxHeadRead - 4},
      {"a terminator straddling the full buffer completes", {full.substr(2) + "\r\n", "\r\n"},
       {State::Reading, State::Complete}, kMaxHeadRead - 2},
      {"nothing completes once too large", {full, "p", "\r\n\r\n"},
       {State::Reading, State::TooLarge, State::TooLarge}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = feed(c.reads);
    EXPECT_EQ(fed.states, c.states);
    EXPECT_EQ(fed.head.size(), c.headSize);
  }
}

TEST(HeadBuffer, headIsHandedOverOnce) {
  HeadBuffer buffer;
  ASSERT_EQ(buffer.add("GET / HTTP/1.1\r\n\r\n"), State::Complete);
  EXPECT_EQ(buffer.takeHead(), "GET / HTTP/1.1");
  // Taking the head empties it but leaves the state at Complete, so the state does not tell
  // whether the head has been taken already.
  EXPECT_EQ(buffer.takeHead(), "");
  EXPECT_EQ(buffer.state(), State::Complete);
}

}  // namespace
}  // namespace vantori
