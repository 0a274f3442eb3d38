#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/messages_db.h"
#include "sample/messages_db_builder.h"
#include "sample/sample_messages_db.h"
#include "sample/temp_dir.h"
#include "tests/db/db_printers.h"
#include "tests/support/forked_child.h"

namespace vantori {
namespace {

using testing::ChatFields;
using testing::MessagesDbBuilder;
using testing::TempDir;

// The sample history: many chats, every row shape, one chat without messages.
struct Sample {
  Sample() { testing::writeSampleMessagesDb(path); }
  TempDir dir;
  std::string path = (dir.path() / "chat.db").string();
};

TEST(ReaderReuse, oneReaderGivesWhatAFreshReaderGivesForEveryChatAndStart) {
  const Sample sample;
  const MessagesDB reused(sample.path);
  MessagesDB plain(sample.path);
  plain.usePlainPathForBenchmark();
  for (const ChatInfo& chat : reused.chats()) {
    const auto whole = MessagesDB(sample.path).messages(chat.id, 0);
    // Starts at 0, inside the chat and past its end, in an order that switches chats every call.
    std::vector<std::int64_t> starts = {0};
    if (!whole.empty()) starts.push_back(whole[whole.size() / 2].rowID);
    starts.push_back(1'000'000);
    for (const std::int64_t after : starts) {
      SCOPED_TRACE(chat.guid + " after " + std::to_string(after));
      const auto fresh = MessagesDB(sample.path).messages(chat.id, after);
      EXPECT_EQ(reused.messages(chat.id, after), fresh);
      EXPECT_EQ(plain.messages(chat.id, after), fresh);
    }
  }
}

TEST(ReaderReuse, chatsNamedGivesWhatTheListGivesForGuidsAndRowIDs) {
  const Sample sample;
  const MessagesDB reader(sample.path);
  const std::vector<ChatInfo> listed = reader.chats();
  ASSERT_FALSE(listed.empty());
  std::vector<std::string> words;
  for (const ChatInfo& chat : listed) {
    words.push_back(chat.guid);
    words.push_back(std::to_string(chat.id));
  }
  const auto named = reader.chatsNamed(words);
  ASSERT_EQ(named.size(), words.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].guid);
    EXPECT_EQ(named[2 * i], listed[i]);
    EXPECT_EQ(named[2 * i + 1], listed[i]);
  }
}

TEST(ReaderReuse, chatsNamedFollowsTheWordRules) {
  const TempDir dir;
  MessagesDbBuilder db(dir.path() / "chat.db");
  const auto a = db.addChat({.guid = "iMessage;-;+15550100101"});
  const auto b = db.addChat({.guid = "placeholder"});
  const auto silent = db.addChat({.guid = "iMessage;-;silent"});
  const auto unnamed = db.addChat({});
  db.exec("UPDATE chat SET guid = NULL WHERE ROWID = " + std::to_string(unnamed));
  // Chat b's guid is chat a's row id spelled out: the guid wins.
  db.exec("UPDATE chat SET guid = '" + std::to_string(a) + "' WHERE ROWID = " + std::to_string(b));
  db.join(a, db.addHandle("+15550100101"));
  db.addMessage(a, {.date = 10, .text = "a"});
  db.addMessage(b, {.date = 20, .text = "b"});
  db.addMessage(unnamed, {.date = 30, .text = "c"});
  db.join(silent, db.addHandle("+15550100102"));

  const MessagesDB reader(db.file().string());
  const auto listed = reader.chats();
  const auto byID = [&](std::int64_t id) -> std::optional<ChatInfo> {
    for (const auto& chat : listed) {
      if (chat.id == id) return chat;
    }
    return std::nullopt;
  };
  struct Case {
    std::string word;
    std::optional<ChatInfo> expected;
  };
  const Case cases[] = {
      {"iMessage;-;+15550100101", byID(a)},
      {std::to_string(a), byID(b)},
      {std::to_string(b), byID(b)},
      {"chat" + std::to_string(unnamed), byID(unnamed)},
      {std::to_string(unnamed), byID(unnamed)},
      {"iMessage;-;silent", std::nullopt},
      {std::to_string(silent), std::nullopt},
      {"0" + std::to_string(b), std::nullopt},
      {"", std::nullopt},
      {"nobody", std::nullopt},
  };
  std::vector<std::string> words;
  for (const auto& c : cases) words.push_back(c.word);
  const auto named = reader.chatsNamed(words);
  ASSERT_EQ(named.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("word " + cases[i].word);
    EXPECT_EQ(named[i], cases[i].expected);
  }
}

// Temporary files SQLite creates in `folder` while `work` runs, in a child whose temporary folder it
// is; "error" when the count cannot be taken.
std::string temporaryFilesMade(const std::filesystem::path& folder, const std::function<void()>& work) {
  return testing::inChild([&] {
    // SQLite reads the environment once, at its start in the parent; this is its own override.
    sqlite3_temp_directory = sqlite3_mprintf("%s", folder.c_str());
    const int watch = inotify_init1(IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) return std::string("error");
    work();
    // SQLite unlinks its temporary files at once, so they are counted as they are made.
    int made = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        ++made;
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watch);
    return std::to_string(made);
  });
}

TEST(ReaderReuse, aLargeReadWritesNoTemporaryFile) {
  const TempDir dir;
  MessagesDbBuilder db(dir.path() / "chat.db");
  const auto chat = db.addChat({});
  {
    // More row data than SQLite's default page cache holds, so that its sort would spill to disk.
    MessagesDbBuilder::Bulk bulk(db);
    const std::string text(400, 'x');
    for (int i = 0; i < 20'000; ++i) db.addMessage(chat, {.date = (i * 7919) % 20'000, .text = text});
  }
  const std::filesystem::path temporary = dir.path() / "tmp";
  std::filesystem::create_directories(temporary);
  const std::string path = db.file().string();
  const auto read = [&](bool plain) {
    return temporaryFilesMade(temporary, [&] {
      MessagesDB reader(path);
      if (plain) reader.usePlainPathForBenchmark();
      (void)reader.chats();
      (void)reader.messages(chat, 0);
    });
  };
  // The untuned connection shows that this read is large enough to need temporary files.
  EXPECT_NE(read(true), "0");
  EXPECT_EQ(read(false), "0");
}

}  // namespace
}  // namespace vantori
