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
#include "db/messages_source.h"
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
    "Usage: vantori-export --list [--source PATH]\n"
    "       vantori-export [--folder DIR] [--source PATH] CHAT...\n"
    "       vantori-export --manifest [--folder DIR] [--source PATH] CHAT...\n"
    "\n"
    "  --source PATH the Messages history: a chat.db or sms.db file, or an iPhone backup folder\n"
    "                (default: the program's \"source\" preference, else ~/Library/Messages/chat.db)\n"
    "  --list        print every chat: row id, guid, messages, last date, title (tab-separated)\n"
    "  --folder DIR  output folder (default: the program's \"folder\" preference, else its default)\n"
    "  --manifest    print the manifest of the chats' export files as compact JSON\n"
    "  CHAT          a chat's guid or row id, as --list shows them\n";

struct Options {
  enum class Mode { Export, List, Manifest, Help } mode = Mode::Export;
  std::optional<fs::path> folder;
  std::optional<fs::path> source;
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
    } else if (arg == "--source") {
      if (i + 1 >= argc) {
        problem = "--source needs a file or folder";
        return std::nullopt;
      }
      options.source = argv[++i];
    } else if (arg.starts_with("--source=")) {
      options.source = std::string(arg.substr(9));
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

// The tray program's string preference `key`, when it has one.
std::optional<std::string> preference(const char* key) {
  const auto bytes = files::readAll(places::configHome() / "VantoriSync" / "VantoriSync.json");
  if (bytes) {
    const auto preferences = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (preferences.is_object()) {
      const auto value = preferences.find(key);
      if (value != preferences.end() && value->is_string()) return value->get<std::string>();
    }
  }
  return std::nullopt;
}

// The folder the tray program would use: its "folder" preference, else the default folder.
fs::path defaultFolder() {
  if (auto folder = preference("folder")) return *folder;
  return defaultOutputFolder();
}

// The Messages history as the tray program would read it: --source, else its "source" preference,
// else the default chat.db.
fs::path sourcePath(const Options& options) {
  if (options.source) return *options.source;
  if (auto stored = preference("source"); stored && !stored->empty()) return *stored;
  return MessagesSource::defaultPath(places::home());
}

// The resolved source; reports why it cannot be read.
std::optional<MessagesSource> openSource(const Options& options) {
  try {
    return MessagesSource::resolve(sourcePath(options), MessagesSource::cacheFolder(places::cacheHome()));
  } catch (const SourceError& error) {
    std::cerr << "vantori-export: " << error.message << "\n";
    return std::nullopt;
  }
}

// The chats of `source`; reports a failing read.
std::optional<std::vector<ChatInfo>> readChats(const MessagesSource& source) {
  try {
    return MessagesDB(source.database().string()).chats();
  } catch (const DBError& error) {
    std::cerr << "vantori-export: " << source.path().string() << ": " << error.message << "\n";
    return std::nullopt;
  }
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

int list(const Options& options) {
  const auto source = openSource(options);
  if (!source) return kFailure;
  const auto chats = readChats(*source);
  if (!chats) return kFailure;
  const ContactNames names = ContactNames::loadWithPhoneBook(source->addressBook());
  for (const auto& chat : *chats) {
    std::cout << chat.id << '\t' << chat.guid << '\t' << chat.messageCount << '\t'
              << (chat.lastDate ? isodate::withMilliseconds(*chat.lastDate) : std::string()) << '\t'
              << oneLine(Exporter::title(chat, names)) << '\n';
  }
  return kSuccess;
}

int exportChats(const Options& options) {
  const auto source = openSource(options);
  if (!source) return kFailure;
  const ContactNames names = ContactNames::loadWithPhoneBook(source->addressBook());
  std::optional<std::vector<ChatInfo>> picked;
  try {
    picked = resolve(MessagesDB(source->database().string()), options.chats);
  } catch (const DBError& error) {
    std::cerr << "vantori-export: " << source->path().string() << ": " << error.message << "\n";
    return kFailure;
  }
  if (!picked) return kFailure;
  Exporter::SyncOptions syncOptions;
  syncOptions.onWaiting = [] { std::cerr << "vantori-export: another export is running; waiting for it to finish\n"; };
  const SyncResult result =
      Exporter::sync(source->database(), *picked, names, options.folder.value_or(defaultFolder()), syncOptions);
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
  std::optional<MessagesSource> source;
  if (options.source) {
    // A source named on the command line must be readable.
    source = openSource(options);
    if (!source) return kFailure;
  } else {
    try {
      source = MessagesSource::resolve(sourcePath(options), MessagesSource::cacheFolder(places::cacheHome()));
    } catch (const SourceError&) {
    }
  }
  std::optional<std::vector<ChatInfo>> resolved;
  bool readable = false;
  if (source) {
    try {
      const MessagesDB db(source->database().string());
      readable = true;
      resolved = resolve(db, options.chats);
    } catch (const DBError&) {
      readable = false;
    }
  }
  if (readable) {
    if (!resolved) return kFailure;
    for (const auto& chat : *resolved) guids.insert(chat.guid);
  } else {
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
        return list(*options);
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
