/*
 * Compares the chat list kept up to date by ChatListFollower with the list that a fresh MessagesDB
 * query returns for the same database. A fixture holds the database and one follower, whose kept
 * state carries over from call to call. One test applies single changes and checks whether each
 * was followed or needed the full query; the other applies long random histories. Each check
 * changes the database, calls the follower, and only then reads lastWasFull, which tells how the
 * latest list was obtained.
 */
#include "db/chat_list_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "db/messages_db.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "tests/db/db_printers.h"

namespace vantori {
namespace {

using testing::MessagesDbBuilder;
using testing::TempDir;

// `list` with each run of chats sharing a newest date put in row-id order: the query leaves such
// chats in whatever order SQLite yields.
std::vector<ChatInfo> tiesInRowIDOrder(std::vector<ChatInfo> list) {
  // Only neighbours with equal dates form a run, so the list must already be ordered by date.
  // Chats without a date compare equal to each other and form a run of their own.
  for (auto run = list.begin(); run != list.end();) {
    const auto end = std::find_if(run, list.end(), [&](const ChatInfo& c) { return c.lastDate != run->lastDate; });
    std::sort(run, end, [](const ChatInfo& a, const ChatInfo& b) { return a.id < b.id; });
    run = end;
  }
  return list;
}

// The members depend on their order: dir has to exist before db, whose file lies inside it, and is
// destroyed after it. Both reference() and followed() open the database anew, so the follower is
// the only thing that remembers earlier contents.
struct Fixture {
  Fixture() : db(dir.path() / "chat.db") {}
  std::string path() const { return db.file().string(); }
  std::vector<ChatInfo> reference() const { return MessagesDB(path()).chats(); }
  std::vector<ChatInfo> followed() { return follower.chats(MessagesDB(path())); }
  std::string id(std::int64_t value) const { return std::to_string(value); }

  TempDir dir;
  MessagesDbBuilder db;
  ChatListFollower follower;
};

// Every case starts from the same small database and makes one change. The lists must match in
// every case; the flag additionally fixes which changes the follower may serve from what it kept,
// so a needless full query fails as well.
TEST(ChatListFollower, newMessagesAreReadWithoutTheFullQueryAndOtherChangesFallBackToIt) {
  struct Case {
    const char* label;
    bool followed;  // served from what was kept, without the full query
    std::function<void(Fixture&, std::int64_t chat, std::int64_t message)> change;
  };
  const Case cases[] = {
      {"nothing", true, [](Fixture&, std::int64_t, std::int64_t) {}},
      {"new messages", true,
       [](Fixture& f, std::int64_t chat, std::int64_t) {
         for (int i = 0; i < 10; ++i) f.db.addMessage(chat, {.date = 500 + i, .text = "new"});
       }},
      {"a chat renamed", true,
       [](Fixture& f, std::int64_t chat, std::int64_t) {
         f.db.exec("UPDATE chat SET display_name = 'Renamed' WHERE ROWID = " + f.id(chat));
       }},
      {"a member added", true,
       [](Fixture& f, std::int64_t chat, std::int64_t) { f.db.join(chat, f.db.addHandle("+15550100199")); }},
      {"a message deleted", false,
       [](Fixture& f, std::int64_t, std::int64_t message) {
         f.db.exec("DELETE FROM message WHERE ROWID = " + f.id(message));
       }},
      {"an old message joined to a second chat", true,
       [](Fixture& f, std::int64_t, std::int64_t message) {
         // Chat 1 is Other, the first chat added to the empty database.
         f.db.exec("INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, " + f.id(message) + ")");
       }},
      {"a join row removed", false,
       [](Fixture& f, std::int64_t chat, std::int64_t message) {
         f.db.exec("DELETE FROM chat_message_join WHERE chat_id = " + f.id(chat) + " AND message_id = " +
                   f.id(message));
       }},
      {"a join row given the row id of a removed one", false,
       [](Fixture& f, std::int64_t chat, std::int64_t message) {
         f.db.exec("DELETE FROM chat_message_join WHERE chat_id = " + f.id(chat) + " AND message_id = " +
                   f.id(message));
         // SQLite normally gives a new row the id one above the highest in the table, so the top
         // row has to go too before a removed id can come back. The old id then stands for a
         // different pair.
         f.db.exec("DELETE FROM chat_message_join WHERE ROWID = (SELECT MAX(ROWID) FROM chat_message_join)");
         f.db.exec("INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, " + f.id(message) + ")");
       }},
      {"the newest join row moved to another chat", false,
       [](Fixture& f, std::int64_t, std::int64_t) {
         f.db.exec("UPDATE chat_message_join SET chat_id = 1 WHERE ROWID = (SELECT MAX(ROWID) FROM chat_message_join)");
       }},
      {"a new chat", false,
       [](Fixture& f, std::int64_t, std::int64_t) {
         f.db.addMessage(f.db.addChat({.displayName = "New"}), {.date = 300, .text = "first"});
       }},
      {"the newest message deleted and another added", false,
       [](Fixture& f, std::int64_t chat, std::int64_t) {
         // One message goes and one comes, so the number of messages is the same as before and
         // cannot reveal the change by itself.
         f.db.exec("DELETE FROM message WHERE ROWID = (SELECT MAX(ROWID) FROM message)");
         f.db.addMessage(chat, {.date = 600, .text = "again"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    const auto other = f.db.addChat({.displayName = "Other"});
    // More join rows than the follower watches at the top of the table.
    for (int i = 0; i < 20; ++i) f.db.addMessage(other, {.date = 50, .text = "x"});
    const auto chat = f.db.addChat({.displayName = "Chat"});
    const auto message = f.db.addMessage(chat, {.date = 100, .text = "old"});
    f.db.addMessage(chat, {.date = 200, .text = "old"});
    // The first call has nothing kept and must run the full query. The newest dates of the two
    // chats are 50 and 200, so there are no ties and the lists can be compared directly.
    ASSERT_EQ(f.followed(), f.reference());
    EXPECT_TRUE(f.follower.lastWasFull());
    c.change(f, chat, message);
    EXPECT_EQ(tiesInRowIDOrder(f.followed()), tiesInRowIDOrder(f.reference()));
    EXPECT_EQ(f.follower.lastWasFull(), !c.followed);
  }
}

// Random histories: after every change the followed list equals the full query's list.
TEST(ChatListFollower, followsRandomChangesExactly) {
  // The seeds are fixed and std::mt19937 gives the same numbers on every platform, so a failing
  // history can be replayed from the seed, step and action in the trace.
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fixture f;
    std::mt19937 random(seed);
    // A plain remainder is used because the results of the standard distributions differ between
    // library implementations, which would change the histories.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<std::int64_t> chats, messages, handles;
    for (int i = 0; i < 4; ++i) chats.push_back(f.db.addChat({.displayName = "Chat " + std::to_string(i)}));
    for (int i = 0; i < 4; ++i) handles.push_back(f.db.addHandle("+1555010010" + std::to_string(i)));
    const auto anyChat = [&] { return chats[static_cast<std::size_t>(pick(static_cast<int>(chats.size())))]; };
    // Ids of deleted messages stay in the list, so a statement may pick a row that is gone and
    // change nothing. Chats are handled the same way, so messages are also added to deleted chats.
    // Before any message exists the answer is 1.
    const auto anyMessage = [&]() -> std::int64_t {
      return messages.empty() ? 1 : messages[static_cast<std::size_t>(pick(static_cast<int>(messages.size())))];
    };
    // Few distinct dates, so that ties and equal newest dates are common.
    const auto addMessages = [&](int n) {
      for (int i = 0; i < n; ++i) messages.push_back(f.db.addMessage(anyChat(), {.date = pick(40), .text = "m"}));
    };
    addMessages(20);
    int followed = 0;
    for (int step = 0; step < 120; ++step) {
      const int action = pick(20);
      // Eight of the twenty actions add one to four messages, which keeps growth the most common
      // event. Actions 8 to 18 each make one other kind of change, and 19 does nothing.
      if (action < 8) {
        addMessages(1 + pick(4));
      } else if (action == 8) {
        f.db.exec("DELETE FROM message WHERE ROWID = " + f.id(anyMessage()));  // its join rows stay behind
      } else if (action == 9) {
        // The id is picked once and kept, because both statements must concern the same message
        // and a second pick could name another.
        const auto gone = anyMessage();
        f.db.exec("DELETE FROM message WHERE ROWID = " + f.id(gone));
        f.db.exec("DELETE FROM chat_message_join WHERE message_id = " + f.id(gone));
      } else if (action == 10) {
        f.db.exec("DELETE FROM chat WHERE ROWID = " + f.id(anyChat()));
      } else if (action == 11) {
        chats.push_back(f.db.addChat({.displayName = "New"}));
      } else if (action == 12) {
        f.db.exec("UPDATE chat SET display_name = 'Renamed " + std::to_string(step) + "', style = " +
                  std::to_string(pick(2) == 0 ? 43 : 45) + " WHERE ROWID = " + f.id(anyChat()));
      } else if (action == 13) {
        // The chosen pair may already be joined; OR IGNORE lets the history go on where the table
        // forbids repeats.
        f.db.exec("INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id) VALUES (" + f.id(anyChat()) + ", " +
                  f.id(handles[static_cast<std::size_t>(pick(4))]) + ")");
      } else if (action == 14) {
        f.db.exec("DELETE FROM chat_handle_join WHERE chat_id = " + f.id(anyChat()));
      } else if (action == 15) {
        // An orphan join row: to a message long gone, not yet given, or of a chat that does not exist.
        const std::int64_t message = pick(2) == 0 ? anyMessage() : anyMessage() + 3 + pick(5);
        // A history adds at most 4 + 120 chats, so the ids 900 to 902 never belong to a real one.
        const std::int64_t chat = pick(3) == 0 ? 900 + pick(3) : anyChat();
        f.db.exec("INSERT OR IGNORE INTO chat_message_join (chat_id, message_id) VALUES (" + f.id(chat) + ", " +
                  f.id(message) + ")");
      } else if (action == 16) {
        f.db.exec("INSERT OR IGNORE INTO chat_message_join (chat_id, message_id) VALUES (" + f.id(anyChat()) +
                  ", " + f.id(anyMessage()) + ")");
      } else if (action == 18) {
        f.db.exec("DELETE FROM chat_message_join WHERE message_id = " + f.id(anyMessage()));  // the message stays
      } else if (action == 17) {
        const auto message = f.db.addMessage(anyChat(), {.date = 0, .text = "no date"});
        // NULL is not the same as date 0: SQL aggregates such as MAX pass over it.
        f.db.exec("UPDATE message SET date = NULL WHERE ROWID = " + f.id(message));
        messages.push_back(message);
      }
      // The rest: nothing changed.
      SCOPED_TRACE("step " + std::to_string(step) + " action " + std::to_string(action));
      const auto expected = tiesInRowIDOrder(f.reference());
      ASSERT_EQ(tiesInRowIDOrder(f.followed()), expected);
      // The count starts again for each seed, so every single history must be followed in more
      // than half of its 120 steps.
      if (!f.follower.lastWasFull()) ++followed;
    }
    // The histories must exercise the following itself, not only its fallback.
    EXPECT_GT(followed, 60);
  }
}

}  // namespace
}  // namespace vantori
