// A second process of ours at the keyring, as the tray and vantori-export are to each other:
//   vantori-keyring-probe available              exit 0 when a Secret Service answers, else 1
//   vantori-keyring-probe store UDID DEVICE      stores the password read from standard input
//   vantori-keyring-probe lookup UDID DEVICE     exit 0 when the stored password equals the one
//                                                read from standard input, 1 when none is stored,
//                                                2 when another is
// Exit 3 with the keyring's error on standard error when it fails. The password is never printed.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/keyring.h"

namespace {

constexpr int kFailed = 3;

std::string standardInput() { return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}; }

}  // namespace

int main(int argc, char** argv) {
  using namespace vantori;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "available" && argc == 2) return keyring::available() ? 0 : 1;
  if (argc != 4) {
    std::cerr << "usage: vantori-keyring-probe available | store UDID DEVICE | lookup UDID DEVICE\n";
    return kFailed;
  }
  const keyring::BackupEntry entry{argv[2], argv[3]};
  const std::string password = standardInput();
  if (command == "store") {
    if (const auto error = keyring::storeBackupPassword(entry, password)) {
      std::cerr << "vantori-keyring-probe: " << error->message << "\n";
      return kFailed;
    }
    return 0;
  }
  if (command == "lookup") {
    const keyring::PasswordLookup found = keyring::lookupBackupPassword(entry);
    if (found.error) {
      std::cerr << "vantori-keyring-probe: " << found.error->message << "\n";
      return kFailed;
    }
    if (!found.password) return 1;
    return found.password->text() == password ? 0 : 2;
  }
  std::cerr << "vantori-keyring-probe: unknown command\n";
  return kFailed;
}
