/*
 * Checks that comparing two ChatInfo values takes account of every field listed in changes(). The
 * test alters a fresh copy of one fully filled sample with a single change at a time, so a failure
 * names the field that equality overlooks.
 */
#include "db/chat_info.h"
#include "tests/db/db_printers.h"

#include <gtest/gtest.h>

#include <functional>

namespace vantori {
namespace {

ChatInfo sample() {
  return ChatInfo{.id = 7,
                  .guid = "iMessage;+;chat7",
                  .displayName = "Family",
                  .identifier = "chat482913577201",
                  .isGroup = true,
                  .lastDate = 738'936'000.5,
                  .messageCount = 12,
                  .members = {"+15550100102", "+15550100103"}};
}

struct Change {
  const char* field;
  std::function<void(ChatInfo&)> apply;
};

// A field added to ChatInfo needs an entry here, or a comparison that ignores it goes unnoticed.
// The date is both altered and removed, and the members are reordered, extended and cleared, since
// a comparison could catch one of these and miss another.
std::vector<Change> changes() {
  return {
      {"id", [](ChatInfo& c) { c.id = 8; }},
      {"guid", [](ChatInfo& c) { c.guid = "iMessage;+;chat8"; }},
      {"displayName", [](ChatInfo& c) { c.displayName = "Family 2"; }},
      {"identifier", [](ChatInfo& c) { c.identifier = "chat1"; }},
      {"isGroup", [](ChatInfo& c) { c.isGroup = false; }},
      {"lastDate value", [](ChatInfo& c) { c.lastDate = 1.0; }},
      {"lastDate absent", [](ChatInfo& c) { c.lastDate.reset(); }},
      {"messageCount", [](ChatInfo& c) { c.messageCount = 13; }},
      {"members order", [](ChatInfo& c) { std::swap(c.members[0], c.members[1]); }},
      {"members added", [](ChatInfo& c) { c.members.push_back("+15550100104"); }},
      {"members empty", [](ChatInfo& c) { c.members.clear(); }},
  };
}

TEST(ChatInfo, equalityComparesEveryField) {
  EXPECT_EQ(sample(), sample());
  // Two absent dates must count as equal, not as unknown.
  ChatInfo absentA = sample(), absentB = sample();
  absentA.lastDate.reset();
  absentB.lastDate.reset();
  EXPECT_EQ(absentA, absentB);
  for (const auto& change : changes()) {
    SCOPED_TRACE(change.field);
    ChatInfo other = sample();
    change.apply(other);
    EXPECT_NE(sample(), other);
  }
}

}  // namespace
}  // namespace vantori
