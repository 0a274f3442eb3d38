// vantori-fault-export FOLDER: one export run of every chat of the Messages database under $HOME
// into FOLDER, as a process of its own that the fault tests can kill at any moment. Prints
// "syncing" when the run starts and the SyncResult as compact JSON when it ends.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/exporter.h"

int main(int argc, char** argv) {
  using namespace vantori;
  if (argc != 2) {
    std::fputs("usage: vantori-fault-export FOLDER\n", stderr);
    return 2;
  }
  std::vector<ChatInfo> chats;
  try {
    chats = MessagesDB(MessagesDB::path()).chats();
  } catch (const DBError& error) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
  }
  // The test starts its clock here, so that the kill points spread over the run itself.
  std::fputs("syncing\n", stdout);
  std::fflush(stdout);
  const SyncResult result = Exporter::sync(chats, ContactNames{}, std::filesystem::path(argv[1]));
  const nlohmann::json out = {{"added", result.added}, {"chatsTouched", result.chatsTouched}, {"errors", result.errors}};
  std::fputs((out.dump() + "\n").c_str(), stdout);
  return 0;
}
