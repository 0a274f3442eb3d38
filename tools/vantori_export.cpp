// vantori-export: lists the chats of the Messages database and exports chosen ones without a
// desktop, on the same core, files and state as the tray program.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/chat_title.h"
#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/exporter.h"
#include "export/iso_date.h"
#include "export/manifest_item.h"
#include "export/output_folder.h"
#include "platform/files.h"
#include "platform/places.h"

namespace {

using namespace vantori;
namespace fs = std::filesystem;

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Usage: vantori-export --list\n"
    "       vantori-export [--folder DIR] CHAT...\n"
    "       vantori-export --manifest [--folder DIR] CHAT...\n"
    "\n"
    "  --list        print every chat: row id, guid, messages, last date, title (tab-separated)\n"
    "  --folder DIR  output folder (default: the program's \"folder\" preference, else its default)\n"
    "  --manifest    print the manifest of the chats' export files as compact JSON\n"
    "  CHAT          a chat's guid or row id, as --list shows them\n";

struct Options {
  enum class Mode { Export, List, Manifest, Help } mode = Mode::Export;
  std::optional<fs::path> folder;
  std::vector<std::string> chats;
};

// The command line, or nothing (with the reason) when it is not one of the three forms.
std::optional<Options> parse(int argc, char** argv, std::string& problem) {
  Options options;
  bool list = false, manifest = false, help = false, endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      options.chats.emplace_back(arg);
    } else if (arg == "--") {
      endOfOptions = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--manifest") {
      manifest = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--folder") {
      if (i + 1 >= argc) {
        problem = "--folder needs a folder";
        return std::nullopt;
      }
      options.folder = argv[++i];
    } else if (arg.starts_with("--folder=")) {
      options.folder = std::string(arg.substr(9));
    } else {
      problem = "unknown option " + std::string(arg);
      return std::nullopt;
    }
  }
  if (help) {
    options.mode = Options::Mode::Help;
    return options;
  }
  if (list) {
    if (manifest || options.folder || !options.chats.empty()) {
      problem = "--list takes no other arguments";
      return std::nullopt;
    }
    options.mode = Options::Mode::List;
    return options;
  }
  if (options.chats.empty()) {
    problem = "no chat given";
    return std::nullopt;
  }
  options.mode = manifest ? Options::Mode::Manifest : Options::Mode::Export;
  return options;
}

// The folder the tray program would use: its "folder" preference, else the default folder.
fs::path defaultFolder() {
  const auto bytes = files::readAll(places::configHome() / "VantoriSync" / "VantoriSync.json");
  if (bytes) {
    const auto preferences = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (preferences.is_object()) {
      const auto folder = preferences.find("folder");
      if (folder != preferences.end() && folder->is_string()) return folder->get<std::string>();
    }
  }
  return defaultOutputFolder();
}

// A title on one line: control characters would break the one-chat-per-line listing.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// The chats the words name (a guid first, else a decimal row id), in the given order without
// repeats; reports the unknown ones. Reads only the named chats' messages.
std::optional<std::vector<ChatInfo>> resolve(const MessagesDB& db, const std::vector<std::string>& words) {
  const std::vector<std::optional<ChatInfo>> named = db.chatsNamed(words);
  std::vector<ChatInfo> picked;
  std::set<std::int64_t> seen;
  bool unknown = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!named[i]) {
      std::cerr << "Unknown chat: " << words[i] << "\n";
      unknown = true;
    } else if (seen.insert(named[i]->id).second) {
      picked.push_back(*named[i]);
    }
  }
  if (unknown) return std::nullopt;
  return picked;
}

int list() {
  std::vector<ChatInfo> chats;
  try {
    chats = MessagesDB(MessagesDB::path()).chats();
  } catch (const DBError& error) {
    std::cerr << error.message << "\n";
    return kFailure;
  }
  const ContactNames names = ContactNames::load();
  for (const auto& chat : chats) {
    std::cout << chat.id << '\t' << chat.guid << '\t' << chat.messageCount << '\t'
              << (chat.lastDate ? isodate::withMilliseconds(*chat.lastDate) : std::string()) << '\t'
              << oneLine(Exporter::title(chat, names)) << '\n';
  }
  return kSuccess;
}

int exportChats(const Options& options) {
  const ContactNames names = ContactNames::load();
  std::vector<ChatInfo> picked;
  try {
    auto resolved = resolve(MessagesDB(MessagesDB::path()), options.chats);
    if (!resolved) return kFailure;
    picked = std::move(*resolved);
  } catch (const DBError& error) {
    std::cerr << error.message << "\n";
    return kFailure;
  }
  const SyncResult result = Exporter::sync(picked, names, options.folder.value_or(defaultFolder()));
  if (result.added > 0) {
    std::cout << "Added " << result.added << " messages in " << result.chatsTouched << " chats\n";
  } else if (result.errors.empty()) {
    std::cout << "Up to date\n";
  }
  for (const auto& error : result.errors) std::cerr << error << "\n";
  return result.errors.empty() ? kSuccess : kFailure;
}

int manifest(const Options& options) {
  std::set<std::string> guids;
  try {
    auto resolved = resolve(MessagesDB(MessagesDB::path()), options.chats);
    if (!resolved) return kFailure;
    for (const auto& chat : *resolved) guids.insert(chat.guid);
  } catch (const DBError&) {
    // The manifest needs only the state and the files: without the database, words are guids.
    guids.insert(options.chats.begin(), options.chats.end());
  }
  const auto body = manifestBody(Exporter::manifest(options.folder.value_or(defaultFolder()), guids));
  if (!body) {
    std::cerr << "The manifest holds text that is not valid UTF-8.\n";
    return kFailure;
  }
  std::cout << *body << "\n";
  return kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  std::string problem;
  const auto options = parse(argc, argv, problem);
  if (!options) {
    std::cerr << "vantori-export: " << problem << "\n" << kUsageText;
    return kUsage;
  }
  try {
    switch (options->mode) {
      case Options::Mode::Help:
        std::cout << kUsageText;
        return kSuccess;
      case Options::Mode::List:
        return list();
      case Options::Mode::Manifest:
        return manifest(*options);
      case Options::Mode::Export:
        return exportChats(*options);
    }
  } catch (const std::exception& error) {
    std::cerr << "vantori-export: " << error.what() << "\n";
  }
  return kFailure;
}
