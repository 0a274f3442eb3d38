#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "db/messages_db.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

using testing::MessagesDbBuilder;
using testing::TempDir;

constexpr const char* kOpenMessage = "Can't open the Messages database.";
constexpr const char* kPrivacyMessage = "Messages database is locked by macOS privacy settings.";

std::string openError(const std::filesystem::path& file) {
  try {
    MessagesDB reader(file.string());
  } catch (const DBError& error) {
    EXPECT_EQ(error.message, error.what());
    return error.message;
  }
  return "(opened)";
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MessagesDBOpen, missingFileGivesTheOpenMessageAndIsNotCreated) {
  TempDir dir;
  const auto file = dir.path() / "Library" / "Messages" / "chat.db";
  EXPECT_EQ(openError(file), kOpenMessage);
  EXPECT_FALSE(std::filesystem::exists(file));

  std::filesystem::create_directories(file.parent_path());
  EXPECT_EQ(openError(file), kOpenMessage);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(MessagesDBOpen, readableFileWithoutMessageTableGivesThePrivacyMessage) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  {
    MessagesDbBuilder db(file);
    db.exec("DROP TABLE message");
  }
  EXPECT_EQ(openError(file), kPrivacyMessage);
}

TEST(MessagesDBOpen, filesThatAreNotDatabasesGiveThePrivacyMessage) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"text file", "BEGIN:VCARD\nVERSION:3.0\nFN:Maya Chen\nEND:VCARD\n"},
      {"random bytes", std::string(4096, '\x5A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "chat.db";
    std::ofstream(file, std::ios::binary) << c.bytes;
    EXPECT_EQ(openError(file), kPrivacyMessage);
    EXPECT_EQ(contents(file), c.bytes);
  }
}

TEST(MessagesDBOpen, busyDatabaseGivesThePrivacyMessage) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  MessagesDbBuilder db(file);
  db.addMessage(db.addChat(), {.text = "hello"});
  db.exec("BEGIN EXCLUSIVE");
  EXPECT_EQ(openError(file), kPrivacyMessage);
  db.exec("COMMIT");
  EXPECT_NO_THROW(MessagesDB reader(file.string()));
}

TEST(MessagesDBOpen, emptyMessagesDatabaseOpens) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  MessagesDbBuilder db(file);
  MessagesDB reader(file.string());
  EXPECT_TRUE(reader.chats().empty());
  EXPECT_TRUE(reader.messages(1, 0).empty());
}

TEST(MessagesDBOpen, readingNeverChangesTheDatabase) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  {
    MessagesDbBuilder db(file);
    const auto chat = db.addChat({.identifier = "+15550100101", .style = 45});
    db.join(chat, db.addHandle("+15550100101"));
    const auto first = db.addMessage(chat, {.date = 100, .text = "hi"});
    db.addMessage(chat, {.date = 200, .text = "Loved “hi”", .associatedType = 2000,
                         .associatedGuid = "p:0/" + db.messageGuid(first)});
  }
  const std::string before = contents(file);
  {
    MessagesDB reader(file.string());
    const auto chats = reader.chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(reader.messages(chats[0].id, 0).size(), 2u);
  }
  EXPECT_EQ(contents(file), before);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix;
  }
}

TEST(MessagesDBOpen, defaultPathIsInTheHomeFolder) {
  testing::FixtureHome home;
  EXPECT_EQ(MessagesDB::path(), home.home().string() + "/Library/Messages/chat.db");
  EXPECT_EQ(MessagesDB::path(), home.messagesDB().string());
}

TEST(MessagesDBOpen, defaultPathFollowsTheHomeOfTheMoment) {
  for (int i = 0; i < 2; ++i) {
    testing::FixtureHome home;
    EXPECT_EQ(MessagesDB::path(), home.messagesDB().string());
  }
}

}  // namespace
}  // namespace vantori
