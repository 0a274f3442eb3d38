#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace vantori::testing {

// The fixed instant the samples' dates count back from: 2024-06-01 12:00:00 UTC, in seconds since
// 2001-01-01 (the Messages reference instant), so that generated output is reproducible.
inline constexpr std::int64_t kSampleBaseSeconds = 738'936'000;

// A person of the sample history and the name an address book would give them (nullptr: nobody
// has a card for this handle).
struct SamplePerson {
  const char* handle;
  const char* name;
};

// Everyone the sample database mentions, in a stable order.
std::span<const SamplePerson> samplePeople();

// What a generator wrote.
struct SampleSummary {
  std::int64_t chats = 0;  // chats with messages
  std::int64_t messages = 0;
  std::int64_t largestChatID = 0;
  std::int64_t largestChatMessages = 0;
};

// Writes the demo's sample Messages database to `file` (which must not exist): a dozen chats
// (named and unnamed groups, one-to-one chats by phone and e-mail, one without members), texts
// in `text` and only in `attributedBody`, every reaction kind and removals with part, "bp:" and
// bare references, replies, photos and other attachments, seconds and nanosecond dates, and one
// chat without messages. Throws std::runtime_error on failure.
SampleSummary writeSampleMessagesDb(const std::filesystem::path& file);

// Writes the benchmark database to `file` (which must not exist): 1,000,000 messages over 200 chats,
// the largest 200,000; 10 % with text only in `attributedBody`, 5 % reactions, 3 % replies,
// attachments mixed. Deterministic. Throws std::runtime_error on failure.
SampleSummary writeLargeMessagesDb(const std::filesystem::path& file);

}  // namespace vantori::testing
