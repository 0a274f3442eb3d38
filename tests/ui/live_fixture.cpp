// Writes the live test's fixture home: a Messages database of three chats, an address book naming
// two of their people, and a stored selection of the first chat.
// Usage: vantori-ui-live-fixture HOME

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sample/messages_db_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOME\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path home = argv[1];
  try {
    vantori::testing::MessagesDbBuilder db(home / "Library" / "Messages" / "chat.db");
    struct Person {
      const char* handle;
      const char* guid;
      std::int64_t date;
    };
    // Newest first in the list: the chat with the latest message is listed first.
    const Person people[] = {{"+15550100", "iMessage;-;+15550100", 760000000},
                             {"ann@example.com", "iMessage;-;ann@example.com", 750000000},
                             {"+15550300", "iMessage;-;+15550300", 740000000}};
    for (const Person& person : people) {
      const auto handle = db.addHandle(person.handle);
      const auto chat = db.addChat({.guid = person.guid, .identifier = person.handle, .style = 45});
      db.join(chat, handle);
      db.addMessage(chat, {.date = person.date - 60, .handleID = handle, .text = "Hello"});
      db.addMessage(chat, {.date = person.date, .fromMe = true, .handleID = handle, .text = "Hi!"});
    }
    fs::create_directories(home / ".local/share/contacts");
    std::ofstream(home / ".local/share/contacts/people.vcf")
        << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Milo Berg\r\nN:Berg;Milo;;;\r\nTEL;TYPE=CELL:+1 555 0100\r\nEND:VCARD\r\n"
        << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n";
    fs::create_directories(home / ".config/VantoriSync");
    std::ofstream(home / ".config/VantoriSync/VantoriSync.json")
        << R"({"autoSync":false,"selected":["iMessage;-;+15550100"]})";
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
