// A connection's head gathering on arbitrary bytes cut into arbitrary reads: it completes, gives
// up or reads on exactly where a plain search of everything received says it must, whatever the
// cut, and the head it gives is the repaired bytes before the first CR LF CR LF.
//
// Input: the stream's bytes first, then (taken from the end) the read sizes to cut it with and a
// count of filler bytes put before it, so that short inputs reach the size limit too.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/utf8.h"
#include "server/head_buffer.h"

using namespace vantori;

namespace {

using State = HeadBuffer::State;

struct Outcome {
  State state = State::Reading;
  std::size_t reads = 0;  // reads taken until the state stopped being Reading (all, if never)
  std::string head;
};

// What the connection must do by its definition: the head ends at the first terminator in all
// bytes received; a read that completes it counts only when the bytes before that read were
// within the limit, and a read that leaves more than the limit without it ends the connection.
Outcome expected(const std::string& stream, const std::vector<std::size_t>& cuts) {
  const std::size_t end = stream.find("\r\n\r\n");
  Outcome outcome;
  std::size_t received = 0;
  for (const std::size_t cut : cuts) {
    received += cut;
    ++outcome.reads;
    if (end != std::string::npos && received >= end + 4) {
      outcome.state = State::Complete;
      outcome.head = utf8::repair(std::string_view(stream).substr(0, end));
      return outcome;
    }
    if (received > kMaxHeadRead) {
      outcome.state = State::TooLarge;
      return outcome;
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t filler = input.ConsumeIntegralInRange<std::size_t>(0, 2 * kMaxHeadRead + 8);
  std::vector<std::size_t> sizes(input.ConsumeIntegralInRange<std::size_t>(1, 6));
  for (std::size_t& read : sizes) read = input.ConsumeIntegralInRange<std::size_t>(1, kMaxHeadRead);
  const std::string stream = std::string(filler, 'h') + input.ConsumeRemainingBytesAsString();

  // The reads a peer sending `stream` and then closing may produce, sizes taken in turn.
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
    cuts.push_back(std::min(sizes[i % sizes.size()], stream.size() - at));
    at += cuts.back();
  }

  HeadBuffer buffer;
  Outcome actual;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    const State state = buffer.add(std::string_view(stream).substr(at, cut));
    at += cut;
    ++actual.reads;
    fuzzing::require(state == buffer.state(), "add returns the state it leaves");
    if (state != State::Reading) {
      actual.state = state;
      break;
    }
  }
  actual.head = buffer.takeHead();

  const Outcome reference = expected(stream, cuts);
  fuzzing::require(actual.state == reference.state, "the head stands where a plain search says");
  fuzzing::require(actual.reads == reference.reads, "the head is decided on the read that decides it");
  fuzzing::require(actual.head == reference.head, "the head is the repaired bytes before the terminator");
  fuzzing::require(buffer.takeHead().empty(), "the head is handed over once");

  // The limits as the server states them, whatever the cut.
  const std::size_t end = stream.find("\r\n\r\n");
  if (end != std::string::npos && end + 4 <= kMaxHeadRead + 1) {
    fuzzing::require(actual.state == State::Complete, "a head within the limit is always accepted");
  }
  if (end == std::string::npos || end + 4 > 2 * kMaxHeadRead) {
    fuzzing::require(actual.state != State::Complete, "no head beyond two reads' worth is accepted");
  }

  // A decided head stays decided.
  if (actual.state != State::Reading) {
    fuzzing::require(buffer.add("\r\n\r\n") == actual.state && buffer.takeHead().empty(), "more bytes change nothing");
  }
  return 0;
}
