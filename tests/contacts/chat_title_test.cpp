/*
 * Checks how Exporter::title() chooses a chat's title: a display name comes first, then the
 * members' names, then the identifier. Members and identifier are resolved through a small
 * ContactNames map, and a handle without an entry appears as it is stored.
 */
#include "contacts/chat_title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantori {
namespace {

ContactNames addressBook() {
  ContactNames names;
  names.map = {{"5550100001", "Anna"}, {"5550100002", "Bo"}, {"cy@example.com", "Cy"}, {"5550100004", "Dee"}};
  return names;
}

// No expected title contains the default identifier, so a title that wrongly fell back to it would
// fail the comparison.
ChatInfo chatWith(std::vector<std::string> members, std::string identifier = "chat-identifier") {
  ChatInfo chat;
  chat.id = 7;
  chat.guid = "iMessage;+;chat7";
  chat.identifier = std::move(identifier);
  chat.members = std::move(members);
  return chat;
}

TEST(ChatTitle, membersAreNamedUpToThreeThenCounted) {
  struct Case {
    std::string name;
    std::vector<std::string> members;
    std::string title;
  };
  // Unknown and repeated handles each take a place among the three shown. With five members, three
  // are written out and the remaining 5 - 3 = 2 become "+2".
  const Case cases[] = {
      {"one member", {"+15550100001"}, "Anna"},
      {"two members", {"+15550100001", "+1 555 010 0002"}, "Anna, Bo"},
      {"three members: no suffix", {"+15550100001", "+15550100002", "CY@example.com"}, "Anna, Bo, Cy"},
      {"four members", {"+15550100001", "+15550100002", "cy@example.com", "+15550100004"}, "Anna, Bo, Cy +1"},
      {"five members", {"+15550100004", "+15559999999", "+15550100001", "a@b.c", "+15550100002"},
       "Dee, +15559999999, Anna +2"},
      {"unknown handles stay as stored", {"+1 (555) 999-0000", "Who@Example.com"}, "+1 (555) 999-0000, Who@Example.com"},
      {"the same handle twice", {"+15550100001", "+15550100001"}, "Anna, Anna"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exporter::title(chatWith(c.members), addressBook()), c.title);
  }
}

TEST(ChatTitle, aDisplayNameWinsUnchanged) {
  struct Case {
    std::string displayName;
  };
  // A name made of spaces still wins over the members, and outer spaces are kept.
  const Case cases[] = {{"Family"}, {"   "}, {" Trip \xF0\x9F\x8F\x94 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.displayName);
    ChatInfo chat = chatWith({"+15550100001", "+15550100002"});
    chat.displayName = c.displayName;
    EXPECT_EQ(Exporter::title(chat, addressBook()), c.displayName);
  }
}

TEST(ChatTitle, aChatWithoutMembersIsTitledFromItsIdentifier) {
  EXPECT_EQ(Exporter::title(chatWith({}, "+15550100002"), addressBook()), "Bo");
  EXPECT_EQ(Exporter::title(chatWith({}, "+1 (555) 777-0000"), addressBook()), "+1 (555) 777-0000");
  EXPECT_EQ(Exporter::title(chatWith({}, "+15550100002"), ContactNames{}), "+15550100002");
}

// The empty identifier is looked up like any other handle, so an entry under the empty key can
// name it.
TEST(ChatTitle, noMembersAndAnEmptyIdentifierGiveAnEmptyTitleUnlessTheEmptyKeyIsNamed) {
  EXPECT_EQ(Exporter::title(chatWith({}, ""), addressBook()), "");
  ContactNames withEmptyKey = addressBook();
  withEmptyKey.map.emplace("", "Front Desk");
  EXPECT_EQ(Exporter::title(chatWith({}, ""), withEmptyKey), "Front Desk");
}

}  // namespace
}  // namespace vantori
