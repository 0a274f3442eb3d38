// The message reader on a mutated Messages database file: opening it, listing its chats and
// reading every chat's messages ends in rows or a DBError, never a crash, and every text that
// comes out is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "db/messages_db.h"
#include "fuzz/fuzz_support.h"
#include "platform/utf8.h"

using namespace vantori;

namespace {

// The database file and the files SQLite may keep beside it; a journal or WAL left by one input
// must not leak into the next.
void removeDatabase(const std::filesystem::path& file) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(file.string() + suffix, ignored);
  }
}

void requireText(const std::string& text, const char* what) { fuzzing::require(utf8::isValid(text), what); }

void read(const std::string& path) {
  const MessagesDB db(path);
  for (const ChatInfo& chat : db.chats()) {
    requireText(chat.guid, "chat guid is valid UTF-8");
    requireText(chat.displayName, "chat name is valid UTF-8");
    requireText(chat.identifier, "chat identifier is valid UTF-8");
    for (const std::string& member : chat.members) requireText(member, "member is valid UTF-8");
    for (const MessageRow& row : db.messages(chat.id, 0)) {
      requireText(row.text, "message text is valid UTF-8");
      if (row.handle) requireText(*row.handle, "handle is valid UTF-8");
      if (row.senderID) requireText(*row.senderID, "sender is valid UTF-8");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = fuzzing::scratch() / "chat.db";
  removeDatabase(file);
  fuzzing::writeFile(file, fuzzing::asText(data, size));
  try {
    read(file.string());
  } catch (const DBError& error) {
    fuzzing::require(!error.message.empty(), "a DBError has a text");
  }
  removeDatabase(file);
  return 0;
}
