// vantori-export: lists the chats of the Messages database and exports chosen ones without a
// desktop, on the same core, files and state as the tray program.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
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
#include "export/export_store.h"
#include "export/exporter.h"
#include "export/iso_date.h"
#include "export/manifest_item.h"
#include "platform/phone_numbers.h"
#include "session/export_session.h"
#include "session/places.h"
#include "session/settings.h"

namespace {

using namespace vantori;
namespace fs = std::filesystem;

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Usage: vantori-export --list [--source PATH] [--region CC]\n"
    "       vantori-export [--folder DIR] [--source PATH] [--region CC] [--quiet] (--all | CHAT...)\n"
    "       vantori-export --manifest [--folder DIR] [--source PATH] (--all | CHAT...)\n"
    "       vantori-export --watch [--interval SECONDS] [--quiet]\n"
    "       vantori-export --help | --version\n"
    "\n"
    "  --source PATH      the Messages history: a chat.db or sms.db file, or an iPhone backup folder\n"
    "                     (default: the program's \"source\" preference, else ~/Library/Messages/chat.db)\n"
    "  --region CC        read phone numbers as dialled in region CC (such as FR) for this run\n"
    "                     (default: the program's \"region\" preference, else the telephone locale)\n"
    "  --list             print every chat: row id, guid, messages, last date, title (tab-separated)\n"
    "  --folder DIR       output folder (default: the program's \"folder\" preference, else its default)\n"
    "  --all              every chat of the source, instead of CHAT...\n"
    "  --manifest         print the manifest of the chats' export files as compact JSON\n"
    "  --watch            export the program's selected chats every 30 seconds with its preferences,\n"
    "                     until SIGTERM or SIGINT (which end it after the current run)\n"
    "  --interval SECONDS the time between --watch runs (default 30)\n"
    "  --quiet            print nothing but errors\n"
    "  CHAT               a chat's guid or row id, as --list shows them\n"
    "\n"
    "Exit status: 0 on success, 1 when something could not be read or exported, 2 for a malformed\n"
    "command line. Runs of this tool and of the tray program take turns; a killed run loses nothing.\n";

constexpr const char* kUsageHint = "Try 'vantori-export --help' for more information.\n";

struct Options {
  enum class Mode { Export, List, Manifest, Watch, Help, Version } mode = Mode::Export;
  std::optional<fs::path> folder;
  std::optional<fs::path> source;
  std::optional<std::string> region;  // a region code, checked
  std::vector<std::string> chats;
  bool all = false;
  bool quiet = false;
  std::chrono::milliseconds interval = std::chrono::seconds(30);
};

// A positive number of seconds (fractions allowed) as milliseconds; nothing otherwise.
std::optional<std::chrono::milliseconds> secondsValue(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(seconds > 0) || seconds > 86400.0 * 365) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
}

// The command line, or nothing (with the reason) when it is not one of the forms.
std::optional<Options> parse(int argc, char** argv, std::string& problem) {
  Options options;
  bool list = false, manifest = false, watch = false, help = false, version = false, endOfOptions = false;
  std::optional<std::string> interval;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      options.chats.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      endOfOptions = true;
      continue;
    }
    // Options with a value take it as the next word or after "=".
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    std::optional<std::string> inlineValue;
    if (equals != std::string_view::npos) inlineValue = std::string(arg.substr(equals + 1));
    const auto value = [&](const char* what) -> std::optional<std::string> {
      if (inlineValue) {
        if (inlineValue->empty()) problem = std::string(name) + " needs " + what;
        return inlineValue->empty() ? std::nullopt : inlineValue;
      }
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        problem = std::string(name) + " needs " + what;
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    const bool flag = !inlineValue;
    if (name == "--folder" || name == "--source" || name == "--interval" || name == "--region") {
      auto given = value(name == "--folder"   ? "a folder"
                         : name == "--source" ? "a file or folder"
                         : name == "--region" ? "a region code"
                                              : "a number of seconds");
      if (!given) return std::nullopt;
      if (name == "--folder") options.folder = *given;
      if (name == "--source") options.source = *given;
      if (name == "--interval") interval = *given;
      if (name == "--region") {
        options.region = phone_numbers::regionCode(*given);
        if (!options.region) {
          problem = "--region needs a region code such as FR, not '" + *given + "'";
          return std::nullopt;
        }
      }
    } else if (flag && arg == "--list") {
      list = true;
    } else if (flag && arg == "--manifest") {
      manifest = true;
    } else if (flag && arg == "--watch") {
      watch = true;
    } else if (flag && arg == "--all") {
      options.all = true;
    } else if (flag && (arg == "--quiet" || arg == "-q")) {
      options.quiet = true;
    } else if (flag && (arg == "--help" || arg == "-h")) {
      help = true;
    } else if (flag && arg == "--version") {
      version = true;
    } else {
      problem = "unknown option " + std::string(arg);
      return std::nullopt;
    }
  }
  if (help || version) {
    options.mode = help ? Options::Mode::Help : Options::Mode::Version;
    return options;
  }
  if (interval) {
    const auto parsed = secondsValue(*interval);
    if (!parsed || !watch) {
      problem = !watch ? "--interval goes with --watch" : "--interval needs a number of seconds above 0";
      return std::nullopt;
    }
    options.interval = *parsed;
  }
  if (static_cast<int>(list) + static_cast<int>(manifest) + static_cast<int>(watch) > 1) {
    problem = "--list, --manifest and --watch do not go together";
    return std::nullopt;
  }
  if (list || watch) {
    if (options.folder || !options.chats.empty() || options.all || (list && options.quiet) ||
        (watch && (options.source || options.region))) {
      problem = list ? "--list takes only --source and --region" : "--watch takes only --interval and --quiet";
      return std::nullopt;
    }
    options.mode = list ? Options::Mode::List : Options::Mode::Watch;
    return options;
  }
  if (manifest && options.region) {
    problem = "--manifest takes no --region";
    return std::nullopt;
  }
  if (options.all && !options.chats.empty()) {
    problem = "--all goes without CHAT";
    return std::nullopt;
  }
  if (options.chats.empty() && !options.all) {
    problem = "no chat given";
    return std::nullopt;
  }
  options.mode = manifest ? Options::Mode::Manifest : Options::Mode::Export;
  return options;
}

// The folder the tray program would use: its "folder" preference, else the default folder.
fs::path defaultFolder(const Settings& settings, const Places& places) {
  if (auto folder = settings.find(settings::folder)) return *folder;
  return places.defaultOutputFolder();
}

// The Messages history as the tray program would read it: --source, else its "source" preference,
// else the default chat.db.
fs::path sourcePath(const Options& options, const Settings& settings, const Places& places) {
  if (options.source) return *options.source;
  if (auto stored = settings.find(settings::source); stored && !stored->empty()) return *stored;
  return places.messagesSource;
}

// What the run reads: that source, and phone numbers read in the --region, else the tray
// program's "region" preference, else the telephone locale.
SessionContext contextOf(const Options& options, const Settings& settings, const Places& places) {
  const std::string region =
      options.region ? *options.region : phone_numbers::userRegion(settings.find(settings::region));
  return {places, sourcePath(options, settings, places), region, nullptr};  // no password is asked for
}

void say(const ReadProblem& problem) { std::cerr << "vantori-export: " << problem.message << "\n"; }

// The source resolved; reports why it cannot be.
bool resolves(SourceRun& run) {
  try {
    (void)run.source();
    return true;
  } catch (const std::exception& error) {
    say(run.problemOf(error));
    return false;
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
      std::cerr << "vantori-export: unknown chat: " << words[i] << "\n";
      unknown = true;
    } else if (seen.insert(named[i]->id).second) {
      picked.push_back(*named[i]);
    }
  }
  if (unknown) return std::nullopt;
  return picked;
}

int list(SourceRun& run) {
  if (!resolves(run)) return kFailure;
  std::vector<ChatInfo> chats;
  try {
    chats = run.reader().chats();
  } catch (const std::exception& error) {
    say(run.problemOf(error));
    return kFailure;
  }
  const ContactNames names = run.names();
  for (const auto& chat : chats) {
    std::cout << chat.id << '\t' << chat.guid << '\t' << chat.messageCount << '\t'
              << (chat.lastDate ? isodate::withMilliseconds(*chat.lastDate) : std::string()) << '\t'
              << oneLine(Exporter::title(chat, names)) << '\n';
  }
  return kSuccess;
}

// The chats a run exports: --all (every chat of the source) or the words' chats.
std::optional<std::vector<ChatInfo>> pickedChats(const Options& options, SourceRun& run) {
  try {
    if (options.all) return run.reader().chats();
    return resolve(run.reader(), options.chats);
  } catch (const std::exception& error) {
    say(run.problemOf(error));
    return std::nullopt;
  }
}

// Progress on standard error while a run goes, on one line that is rewritten.
class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}
  ~Progress() {
    if (drawn_) std::cerr << "\n";
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void operator()(std::size_t done, std::size_t chats, std::int64_t written) {
    if (!shown_) return;
    std::cerr << "\rExported " << done << " of " << chats << " chats, " << written << " messages written" << std::flush;
    drawn_ = true;
  }

 private:
  bool shown_;
  bool drawn_ = false;
};

// Prints a run's outcome: the count on standard output (unless quiet), every error on standard
// error. The exit status it stands for.
int report(const SyncResult& result, bool quiet) {
  if (!quiet) {
    if (result.added > 0) {
      std::cout << "Added " << result.added << " messages in " << result.chatsTouched << " chats\n";
    } else if (result.errors.empty()) {
      std::cout << "Up to date\n";
    }
    std::cout.flush();
  }
  for (const auto& error : result.errors) std::cerr << "vantori-export: " << error << "\n";
  return result.errors.empty() ? kSuccess : kFailure;
}

Exporter::SyncOptions runOptions(Progress* progress) {
  Exporter::SyncOptions syncOptions;
  syncOptions.onWaiting = [] { std::cerr << "vantori-export: another export is running; waiting for it to finish\n"; };
  if (progress != nullptr) {
    syncOptions.onProgress = [progress](std::size_t done, std::size_t chats, std::int64_t written) {
      (*progress)(done, chats, written);
    };
  }
  return syncOptions;
}

// One run: the support folder is made only once a run gets as far as exporting, so a run that
// fails before leaves none behind.
int exportChats(const Options& options, const fs::path& folder, SourceRun& run) {
  if (!resolves(run)) return kFailure;
  const bool showProgress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
  if (showProgress) std::cerr << "Reading the chats of " << run.source().path().string() << "\n";
  const ContactNames names = run.names();
  const auto picked = pickedChats(options, run);
  if (!picked) return kFailure;
  SyncResult result;
  {
    Progress progress(showProgress);
    result = run.sync(*picked, names, folder, runOptions(&progress));
  }
  return report(result, options.quiet);
}

// Set by SIGTERM and SIGINT: the watch ends after its current run.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) { stopRequested = 1; }

// Sleeps up to `interval`; false when a stop was asked for meanwhile (or before).
bool waitFor(std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + interval;
  while (!stopRequested) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // A signal cuts the sleep short; it is never longer than a fifth of a second.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200)));
  }
  return false;
}

// What the watch remembers between its rounds.
struct Watch {
  // What the last run saw and left; a round that finds the same makes no run.
  std::optional<RunSignature> lastRun;
  // The last round found a "selected" that is not a list of strings (said once, until it reads as
  // a list again).
  bool saidSelectionIsOdd = false;
};

// One round of the watch: the program's automatic round with its current preferences, skipped
// when nothing it reads or left has changed since the last run, or while another run goes on.
void watchRound(const Options& options, const Places& places, Watch& watch) {
  // The preferences as they are now: the tray program may have changed them since the last round.
  const Settings settings = Settings::read(places.settingsFile());
  if (settings.mistyped(settings::selected)) {
    if (!watch.saidSelectionIsOdd) {
      std::cerr << "vantori-export: " << settings.file().string()
                << ": \"selected\" is not a list of chat guids; no chat is selected\n";
    }
    watch.saidSelectionIsOdd = true;
    return;
  }
  watch.saidSelectionIsOdd = false;
  const std::vector<std::string> selected = settings.value(settings::selected);
  if (selected.empty()) return;
  const ExportSession session(contextOf(options, settings, places));
  const RoundCheck check =
      session.check({selected.begin(), selected.end()}, defaultFolder(settings, places), watch.lastRun);
  if (!check.due) return;
  const RunOutcome outcome = session.runRound(check, std::nullopt, nullptr);
  if (outcome.result.skipped) return;
  if (!options.quiet && outcome.result.added > 0) {
    std::cout << "Added " << outcome.result.added << " messages in " << outcome.result.chatsTouched << " chats\n"
              << std::flush;
  }
  for (const auto& error : outcome.result.errors) std::cerr << "vantori-export: " << error << "\n";
  watch.lastRun = outcome.ran;
}

int watch(const Options& options, const Places& places) {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  Watch state;
  while (waitFor(options.interval)) watchRound(options, places, state);
  return kSuccess;
}

int manifest(const Options& options, const fs::path& folder, SourceRun& run) {
  std::set<std::string> guids;
  // A source named on the command line must be readable; the program's own need not be.
  if (options.source && !resolves(run)) return kFailure;
  std::optional<std::vector<ChatInfo>> resolved;
  bool readable = false;
  if (run.resolvedSource()) {
    try {
      const MessagesDB& db = run.reader();
      readable = true;
      resolved = options.all ? db.chats() : resolve(db, options.chats);
    } catch (const std::exception&) {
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
  const Places& places = run.context().places;
  const auto body = manifestBody(Exporter::manifest(ExportStore(places.supportFolder()), folder, guids));
  if (!body) {
    std::cerr << "vantori-export: the manifest holds text that is not valid UTF-8\n";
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
    std::cerr << "vantori-export: " << problem << "\n" << kUsageHint;
    return kUsage;
  }
  // The folders of this run, found once here and handed down.
  const Places places = Places::from(processEnvironment());
  // The tray program's preferences, read once for a run (each round of --watch reads them anew).
  const Settings settings = Settings::read(places.settingsFile());
  // The run's source, resolved once, with one reader.
  SourceRun run(contextOf(*options, settings, places));
  const fs::path folder = options->folder.value_or(defaultFolder(settings, places));
  try {
    switch (options->mode) {
      case Options::Mode::Help:
        std::cout << kUsageText;
        return kSuccess;
      case Options::Mode::Version:
        std::cout << "vantori-export " << VANTORI_VERSION << "\n";
        return kSuccess;
      case Options::Mode::List:
        return list(run);
      case Options::Mode::Manifest:
        return manifest(*options, folder, run);
      case Options::Mode::Export:
        return exportChats(*options, folder, run);
      case Options::Mode::Watch:
        return watch(*options, places);
    }
  } catch (const std::exception& error) {
    std::cerr << "vantori-export: " << error.what() << "\n";
  }
  return kFailure;
}
