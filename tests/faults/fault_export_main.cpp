// vantori-fault-export FOLDER: one export run of every chat of the Messages database under $HOME
// into FOLDER, as a process of its own that the fault tests can kill at any moment. Prints
// "syncing" when the run starts and the SyncResult as compact JSON when it ends. With
// VANTORI_FAULT_STOP_AT=STAGE[:N] it prints "stage STAGE" at the N-th time (1 by default) the run
// reaches that stage (JournalSaved, FilesWritten, StateSaved) and waits there until its standard
// input closes, so that a test can look at that moment or kill the run there.

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <exception>
#include <filesystem>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/exporter.h"
#include "export/export_store.h"
#include "session/places.h"

int main(int argc, char** argv) {
  using namespace vantori;
  if (argc != 2) {
    std::fputs("usage: vantori-fault-export FOLDER\n", stderr);
    return 2;
  }
  const Places places = Places::from(processEnvironment());
  std::vector<ChatInfo> chats;
  try {
    chats = MessagesDB(places.messagesSource).chats();
  } catch (const DBError& error) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
  }
  // The test starts its clock here, so that the kill points spread over the run itself.
  std::fputs("syncing\n", stdout);
  std::fflush(stdout);
  Exporter::SyncOptions options;
  if (const char* stop = std::getenv("VANTORI_FAULT_STOP_AT"); stop != nullptr) {
    const std::string stopAt = stop;
    const std::size_t colon = stopAt.find(':');
    const std::string name = stopAt.substr(0, colon);
    int wanted = colon == std::string::npos ? 1 : std::atoi(stopAt.c_str() + colon + 1);
    options.onStage = [name, wanted](Exporter::SyncOptions::Stage stage) mutable {
      static const char* const kNames[] = {"JournalSaved", "FilesWritten", "StateSaved"};
      if (name != kNames[static_cast<int>(stage)] || --wanted != 0) return;
      std::fputs(("stage " + name + "\n").c_str(), stdout);
      std::fflush(stdout);
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {
      }
    };
  }
  const SyncResult result = Exporter::sync(ExportStore(places.supportFolder()), places.messagesSource, chats, ContactNames{}, std::filesystem::path(argv[1]), options);
  const nlohmann::json out = {{"added", result.added}, {"chatsTouched", result.chatsTouched}, {"errors", result.errors}};
  std::fputs((out.dump() + "\n").c_str(), stdout);
  return 0;
}
