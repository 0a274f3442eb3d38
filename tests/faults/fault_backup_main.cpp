// vantori-fault-backup BACKUP CACHE: one private copy of the iPhone backup BACKUP into the cache
// folder CACHE, as a process of its own that the fault tests can stop or kill at any moment.
// Prints "complete" when the copy it ends with holds exactly the backup's stored files as they
// are now, "incomplete: NAME" when one differs, or "error: CAUSE" when the copy is refused.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/iphone_backup.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  using namespace vantori;
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fputs("usage: vantori-fault-backup BACKUP CACHE\n", stderr);
    return 2;
  }
  const fs::path folder = argv[1];
  try {
    const BackupCopy copy = backup::copy(folder, argv[2]);
    const fs::path device = backup::deviceFolder(folder);
    std::vector<std::pair<fs::path, std::optional<fs::path>>> pairs = {
        {copy.messages, backup::storedFile(device, "HomeDomain", "Library/SMS/sms.db")},
        {copy.messages.string() + "-wal", backup::storedFile(device, "HomeDomain", "Library/SMS/sms.db-wal")},
    };
    for (const auto& [copied, stored] : pairs) {
      if (!stored || files::readAll(copied) != files::readAll(*stored)) {
        std::printf("incomplete: %s\n", copied.filename().c_str());
        return 1;
      }
    }
    std::puts("complete");
    return 0;
  } catch (const BackupError& error) {
    std::printf("error: %s\n", error.cause.c_str());
    return 1;
  }
}
