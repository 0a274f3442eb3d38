// The browser receiver in headless Chromium on a 60 MB transfer, each figure against a baseline
// measured in the same run and the same browser:
// - the time from navigation to the newest messages shown, against the time the browser takes to
//   fetch the sealed body alone (page_vs_fetch);
// - the page's peak memory (its renderer process) against the export file's size, and the same for
//   the fetch alone;
// - the longest main-thread task while the page opens the chat, and while the reader scrolls up
//   through 20 windows of older messages.
// The server is the real SyncServer on 127.0.0.1, reached under the LAN-style name lan.test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/summary_reporter.h"
#include "client/transfer_link.h"
#include "db/messages_db.h"
#include "export/export_store.h"
#include "export/exporter.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "server/sync_server.h"
#include "storage/pairing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The history writer compares its running estimate with this value, so it bounds the generated
// records and not the exact export size; main reads the real size from the manifest item instead.
constexpr std::int64_t kTargetBytes = 60LL * 1024 * 1024;

// --- a headless Chromium over the DevTools pipe, as small as the measurements need ---

class Chromium {
 public:
  // When this returns, the browser has answered on the pipe and one blank page is attached, with
  // its Page and Runtime domains enabled. The later methods rely on session_ and both pipe ends
  // being set here.
  Chromium() : profile_(dir_.path() / "profile") {
    // $VANTORI_CHROMIUM, else chromium-headless-shell or chromium on PATH.
    const char* setting = std::getenv("VANTORI_CHROMIUM");
    // A non-empty setting is taken as it stands and the PATH search below never runs, because its
    // loop continues only while executable is empty.
    std::string executable = setting && *setting ? setting : "";
    const char* path = std::getenv("PATH");
    // The names are in order of preference: each is looked up in every folder of PATH before the
    // next one is tried, so a chromium in an early folder still loses to a chromium-headless-shell
    // in a later one.
    for (const char* name : {"chromium-headless-shell", "chromium"}) {
      std::istringstream folders(path ? path : "");
      for (std::string folder; executable.empty() && std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) executable = candidate;
      }
    }
    if (executable.empty()) throw std::runtime_error("no headless Chromium (chromium-headless-shell) or $VANTORI_CHROMIUM");
    fs::create_directories(profile_);
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The child's ends are moved to descriptors of 10 or higher because the child must place them
    // at exactly 3 and 4. Had pipe2 handed out 3 or 4 itself, the first dup2 could overwrite the
    // other end, and a dup2 onto the same number would leave close-on-exec set, so the browser
    // would start without its pipe.
    const int childIn = ::fcntl(toChild[0], F_DUPFD_CLOEXEC, 10);
    const int childOut = ::fcntl(fromChild[1], F_DUPFD_CLOEXEC, 10);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
    // With --remote-debugging-pipe the browser reads commands from descriptor 3 and writes answers
    // to 4, which is what the child sets up below. The resolver rule sends lan.test to the
    // loopback address inside this browser only, so the system's name lookup needs no entry for
    // it.
    std::vector<std::string> arguments = {executable, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                          "--disable-background-networking", "--disable-component-update",
                                          "--disable-sync", "--user-data-dir=" + profile_.string(),
                                          "--remote-debugging-pipe", "--host-resolver-rules=MAP lan.test 127.0.0.1",
                                          "--window-size=400,800"};
    // Chromium refuses to start as root while its sandbox is on.
    if (::geteuid() == 0) arguments.emplace_back("--no-sandbox");
    arguments.emplace_back("about:blank");
    // These pointers borrow the strings in arguments, so that vector must not change after this
    // point. The array is built before the fork, which leaves the child nothing to allocate
    // between fork and exec.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(childIn, 3);
      ::dup2(childOut, 4);
      // The browser's own output would otherwise mix with the benchmark's report. The copies made
      // by dup2 do not carry close-on-exec, so descriptors 0 to 4 survive execv while the
      // originals close.
      const int quiet = ::open("/dev/null", O_RDWR);
      ::dup2(quiet, 0);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(childIn);
    ::close(childOut);
    const std::string target = call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
    // A flattened session shares the one pipe: messages for the page are told apart only by the
    // sessionId that call() adds.
    session_ = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
    // Without this the page sends no Page events, and open() would wait for a load event that
    // never comes.
    call("Page.enable", json::object(), session_);
    call("Runtime.enable", json::object(), session_);
  }

  // The browser is killed and reaped here, before the members are destroyed, so it is no longer
  // running when dir_, which holds its profile, goes away.
  ~Chromium() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Sends one command and blocks until the reply with the same id arrives. Messages without an id
  // are events and are queued for waitFor(); a reply with another id is dropped, which is fine as
  // long as one command is in flight at a time. An error reply becomes an exception that names the
  // method.
  json call(const std::string& method, const json& params = json::object(), const std::string& session = {}) {
    const int id = next_++;
    json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    // The DevTools pipe ends each message with a zero byte in both directions; read() splits on
    // the same byte.
    std::string text = message.dump();
    text.push_back('\0');
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("pipe closed");
    for (;;) {
      json reply = read();
      // An event yields -1 here, which can never match, since ids count up from 1.
      if (reply.value("id", -1) == id) {
        if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
        return reply["result"];
      }
      if (!reply.contains("id")) events_.push_back(std::move(reply));
    }
  }

  // Takes the oldest queued event of this name, or reads on until one comes. The queue is searched
  // first because the event may have arrived while call() was still waiting for its reply. The
  // event found is removed, so a second wait needs a second event; the others stay queued in
  // order.
  void waitFor(const std::string& method) {
    for (;;) {
      for (auto event = events_.begin(); event != events_.end(); ++event) {
        if ((*event)["method"] == method) {
          events_.erase(event);
          return;
        }
      }
      events_.push_back(read());
    }
  }

  // A promise is awaited in the page and its settled value comes back as JSON, so scripts can
  // measure asynchronous work and return plain objects. A script that yields undefined gives a
  // null value; one that throws or rejects gives an exception here.
  json evaluate(const std::string& expression) {
    const json result = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session_);
    if (result.contains("exceptionDetails")) throw std::runtime_error("the page threw: " + result["exceptionDetails"].dump());
    return result["result"].value("value", json());
  }

  void open(const std::string& url) {
    call("Page.navigate", {{"url", url}}, session_);
    waitFor("Page.loadEventFired");
  }

  const std::string& session() const { return session_; }

  // The highest peak resident memory among the browser's renderer processes, in bytes.
  std::int64_t rendererPeakBytes() const {
    // VmHWM is the kernel's high-water mark since the process began and never falls, so one
    // reading at the end of an iteration covers the whole page visit. That also means a peak can
    // only be measured afresh in a new process.
    std::int64_t peak = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      // The arguments in cmdline are separated by zero bytes; the string is built from the whole
      // stream, so the search sees past them. The ancestry check keeps out renderers of any other
      // Chromium running on the machine.
      if (command.find("--type=renderer") == std::string::npos || !descendsFromBrowser(std::stoi(name))) continue;
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        // The value is in kB: "VmHWM: 204800 kB" parses as 204800, since stoll skips the blanks
        // and stops at the unit, and gives 209,715,200 bytes.
        if (line.starts_with("VmHWM:")) peak = std::max<std::int64_t>(peak, std::stoll(line.substr(6)) * 1024);
      }
    }
    return peak;
  }

 private:
  // Follows parent ids upwards, because a renderer may be started by a helper process and need not
  // be a direct child of the browser. The limit of 8 hops bounds the walk, and a process that has
  // ended meanwhile has an empty stat and counts as no descendant.
  bool descendsFromBrowser(int pid) const {
    for (int hops = 0; hops < 8 && pid > 1; ++hops) {
      if (pid == pid_) return true;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The second field is the program name in parentheses and may itself hold blanks or
      // parentheses, so the fields are counted from the last closing one. After it comes the state
      // and then the parent id: from "(x) S 42 ..." the walk goes on with 42.
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) return false;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      fields >> state >> pid;
    }
    return false;
  }

  // Returns exactly one message. A chunk from the pipe may hold part of a message or several, so
  // whatever follows the first zero byte stays in buffer_ for the next call.
  json read() {
    for (;;) {
      const std::size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        json message = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return message;
      }
      pollfd ready{from_, POLLIN, 0};
      // The limit of 120 seconds is on silence between chunks, not on the whole answer.
      if (::poll(&ready, 1, 120'000) <= 0) throw std::runtime_error("no answer from the browser");
      char chunk[65536];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got <= 0) throw std::runtime_error("the browser ended");
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Must stay declared before profile_, whose initializer already uses its path.
  vantori::testing::TempDir dir_;
  fs::path profile_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  // Events read while something else was awaited, oldest first; waitFor() is what takes them out.
  std::deque<json> events_;
  std::string session_;
  int next_ = 1;
};

// --- a 60 MB chat, exported for real and served ---

class ServedChat {
 public:
  // Generates the history, exports it, and starts the server, returning only once the port is
  // known, so that origin() and link() are valid from then on. Any export error ends the setup.
  ServedChat() {
    const fs::path database = dir_.path() / "chat.db";
    const fs::path support = dir_.path() / "support";
    output_ = dir_.path() / "output";
    fs::create_directories(support);
    writeHistory(database);
    const std::vector<vantori::ChatInfo> chats = vantori::MessagesDB(database.string()).chats();
    const vantori::ExportStore store(support);
    const vantori::SyncResult result = vantori::Exporter::sync(store, database, chats, {}, output_);
    if (!result.errors.empty()) throw std::runtime_error(result.errors.front());
    guid_ = chats.front().guid;
    item_ = vantori::Exporter::manifest(store, output_, {guid_}).front();
    // The callback captures store by value, since the local one ends with this constructor while
    // the server keeps calling on its copy.
    server_ = std::make_unique<vantori::SyncServer>(
        vantori::Pairing::make(), [store](const fs::path& folder, const std::set<std::string>& guids) {
          return vantori::Exporter::manifest(store, folder, guids);
        });
    // Shared between this constructor and the onReady callback, which the server holds for longer
    // than the constructor runs; the shared pointer keeps the mutex alive for it.
    struct Ready {
      std::mutex mutex;
      std::condition_variable changed;
      std::uint16_t port = 0;
    };
    const auto ready = std::make_shared<Ready>();
    // Set before start(), so that the report of the port cannot be missed.
    server_->onReady = [ready](std::uint16_t port) {
      std::lock_guard guard(ready->mutex);
      ready->port = port;
      ready->changed.notify_all();
    };
    server_->update({guid_}, output_);
    server_->start(0);
    std::unique_lock lock(ready->mutex);
    // The port itself is the condition, so a notification sent before the wait begins is not lost
    // and a spurious wakeup does not end it.
    ready->changed.wait(lock, [&] { return ready->port != 0; });
    port_ = ready->port;
  }

  std::int64_t fileSize() const { return item_.size; }
  std::string origin() const { return "http://lan.test:" + std::to_string(port_); }
  std::string link(const vantori::TransferGrant& grant) const {
    return vantori::browserLink("lan.test", port_, grant.ticket, grant.key);
  }
  vantori::TransferGrant issue() { return *server_->issueTransfer(item_); }

 private:
  // One group chat of about 60 MB of records: texts of 20 to 400 characters from three people and
  // the user, with reactions, replies and photos mixed in, a minute or two apart.
  static void writeHistory(const fs::path& database) {
    vantori::testing::MessagesDbBuilder db(database);
    vantori::testing::ChatFields fields;
    fields.guid = "iMessage;+;chat-benchmark";
    fields.displayName = "Benchmark group";
    fields.style = 43;
    const std::int64_t chat = db.addChat(fields);
    std::vector<std::int64_t> people;
    for (const char* handle : {"+15550100101", "+15550100102", "+15550100103"}) {
      people.push_back(db.addHandle(handle));
      db.join(chat, people.back());
    }
    vantori::testing::MessagesDbBuilder::Bulk bulk(db, true);
    // The fixed seed and the use of raw generator values, without a library distribution, give the
    // same history on every run, which keeps figures from different runs comparable.
    std::mt19937 random(7);
    const std::string words = "the of and to in is you that it he was for on are as with his they at be this have from ";
    std::int64_t date = 700'000'000;
    std::int64_t written = 0;
    std::vector<std::int64_t> recent;
    while (written < kTargetBytes) {
      vantori::testing::MessageFields message;
      date += 30 + static_cast<std::int64_t>(random() % 120);
      message.date = date;
      message.fromMe = random() % 4 == 0;
      message.handleID = message.fromMe ? 0 : people[random() % people.size()];
      message.itemType = 0;
      message.associatedType = 0;
      // Out of 100: 0 to 4 make a reaction, 5 to 7 a reply, 98 and 99 a message with a photo, the
      // rest plain text. The first message has nothing to refer to, so it becomes plain text even
      // when its draw says reaction or reply.
      const unsigned kind = random() % 100;
      std::string text;
      if (kind < 5 && !recent.empty()) {
        message.associatedType = 2000 + static_cast<int>(random() % 6);
        message.associatedGuid = "p:0/" + db.messageGuid(recent[random() % recent.size()]);
        text = "Liked a message";
      } else {
        // Lengths run from 20 to 399, but text grows in pieces of 8, so it ends on the next
        // multiple: 20 gives 24 characters and 399 gives 400.
        const std::size_t length = 20 + random() % 380;
        while (text.size() < length) {
          // Keeps the start at least 9 characters before the end of words, so each piece has its
          // full 8 characters.
          const std::size_t at = random() % (words.size() - 8);
          text += words.substr(at, 8);
        }
        if (kind < 8 && !recent.empty()) message.threadOriginatorGuid = db.messageGuid(recent[random() % recent.size()]);
      }
      message.text = text;
      message.hasAttachments = kind >= 98;
      const std::int64_t id = db.addMessage(chat, message);
      if (message.hasAttachments) db.addAttachment(id, "image/jpeg");
      recent.push_back(id);
      // Reactions and replies point only at the last 200 messages, which keeps them near their
      // targets.
      if (recent.size() > 200) recent.erase(recent.begin());
      written += static_cast<std::int64_t>(text.size()) + 330;  // the record's other members, roughly
    }
  }

  vantori::testing::TempDir dir_;
  fs::path output_;
  std::string guid_;
  vantori::ManifestItem item_;
  std::unique_ptr<vantori::SyncServer> server_;
  std::uint16_t port_ = 0;
};

// Built on first use and kept until exit, so both benchmarks and main work on the same export and
// server. Its long setup never enters a figure, because the benchmarks report times they set by
// hand.
ServedChat& servedChat() {
  static ServedChat chat;
  return chat;
}

// The reporter keeps only times, so the benchmarks leave their other results in these variables
// for main's summary. A peak or longest task still at 0 means there is nothing to print.
double bodyBytes = 0;
double fetchPeak = 0;
double pagePeak = 0;
double longestTask = 0;
// While scrolling up through windows: the median and worst two-frame answer and the longest task,
// in ms (the median the highest of the runs).
double scrollWorst = 0;
double scrollMedian = 0;
double scrollLongest = 0;
// Mean milliseconds from navigation to each step of the page: body received, opened, indexed.
std::map<std::string, double> phases;

// The baseline: one script fetch of the sealed body, with no decryption or drawing. Each iteration
// starts its own browser, so no cache is warm and the memory peak begins anew.
void BM_BrowserFetchesTheSealedBodyAlone(benchmark::State& state) {
  ServedChat& chat = servedChat();
  std::int64_t peak = 0;
  for (auto _ : state) {
    Chromium browser;
    const vantori::TransferGrant grant = chat.issue();
    // A page of the same origin without script, the expired-link page, with its policy (which
    // allows no connection) set aside for this measurement.
    browser.call("Page.setBypassCSP", {{"enabled", true}}, browser.session());
    browser.open(chat.origin() + "/r/not-a-ticket");
    // The clock runs inside the page, around the fetch and the wait for the complete body, so
    // browser start, navigation and pipe traffic are left out. The target is a relative path and
    // resolves against the page just opened.
    const json took = browser.evaluate(
        "(async () => { const t = performance.now(); const r = await fetch('" + vantori::transferTarget(grant.ticket) +
        "', { cache: 'no-store' }); const b = await r.arrayBuffer(); return { ms: performance.now() - t, bytes: b.byteLength }; })()");
    state.SetIterationTime(took["ms"].get<double>() / 1000);
    bodyBytes = took["bytes"].get<double>();
    peak = std::max(peak, browser.rendererPeakBytes());
  }
  fetchPeak = static_cast<double>(peak);
  state.counters["body_MB"] = bodyBytes / 1048576;
  state.counters["renderer_peak_MB"] = static_cast<double>(peak) / 1048576;
}
// The manual time is what SetIterationTime receives; wall time would include starting Chromium.
BENCHMARK(BM_BrowserFetchesTheSealedBodyAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReceiverPageShowsTheNewestMessages(benchmark::State& state) {
  ServedChat& chat = servedChat();
  std::int64_t peak = 0;
  double longest = 0;
  for (auto _ : state) {
    Chromium browser;
    // Long tasks are recorded from the page's start, before its own script runs.
    browser.call("Page.addScriptToEvaluateOnNewDocument",
                 {{"source", "window.__longest = 0; new PerformanceObserver((list) => { for (const e of list.getEntries()) "
                             "window.__longest = Math.max(window.__longest, e.duration); }).observe({ type: 'longtask', buffered: true });"}},
                 browser.session());
    const vantori::TransferGrant grant = chat.issue();
    browser.open(chat.link(grant));
    // The state is checked once before observing, since the chat may be shown already and no
    // further change would then fire the observer. The other marks are read only after chat-shown
    // exists, so the page must set them earlier. A failed or expired page resolves too, without
    // times, instead of leaving the promise pending.
    const json shown = browser.evaluate(R"js(new Promise((resolve) => {
      const done = () => {
        const mark = performance.getEntriesByName('chat-shown')[0];
        const at = (name) => performance.getEntriesByName(name)[0].startTime;
        if (mark) resolve({ ms: mark.startTime, state: document.body.dataset.state, longest: window.__longest,
                            received: at('chat-received'), opened: at('chat-opened'), indexed: at('chat-indexed') });
        else if (document.body.dataset.state === 'failed' || document.body.dataset.state === 'expired') resolve({ state: document.body.dataset.state });
        else return false;
        return true;
      };
      if (!done()) new MutationObserver((changes, observer) => { if (done()) observer.disconnect(); })
        .observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
    }))js");
    // Must come before any time is read, because a failed page returns only its state.
    if (shown["state"] != "shown") {
      state.SkipWithError("the page did not show the chat");
      return;
    }
    // Then 20 scrolls to the top, each answered by a new window of older messages: the longest
    // main-thread task meanwhile and the worst time until the next two frames are drawn.
    const json scrolled = browser.evaluate(R"js((async () => {
      const chat = document.getElementById('chat');
      window.__longest = 0;
      let worst = 0;
      const steps = [];
      for (let round = 0; round < 20; round += 1) {
        const started = performance.now();
        chat.scrollTop = 0;
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        steps.push(performance.now() - started);
        worst = Math.max(worst, steps[steps.length - 1]);
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
      return { worst, median: steps.sort((a, b) => a - b)[10], longest: window.__longest };
    })())js");
    // Each iteration's figures are folded in by maximum, so the summary shows the worst browser
    // run. The median is element 10 of the 20 sorted steps, the upper of the two middle ones.
    scrollWorst = std::max(scrollWorst, scrolled["worst"].get<double>());
    scrollMedian = std::max(scrollMedian, scrolled["median"].get<double>());
    scrollLongest = std::max(scrollLongest, scrolled["longest"].get<double>());
    state.SetIterationTime(shown["ms"].get<double>() / 1000);
    // This value was taken before the scrolling script reset the page's counter, so it covers the
    // opening alone.
    longest = std::max(longest, shown["longest"].get<double>());
    // Dividing by 3 turns the sum into a mean only while the registration below asks for 3
    // iterations; change both together.
    for (const char* phase : {"received", "opened", "indexed"}) phases[phase] += shown[phase].get<double>() / 3;
    // Read after the scrolling, so the peak includes the older windows as well as the opening.
    peak = std::max(peak, browser.rendererPeakBytes());
  }
  pagePeak = static_cast<double>(peak);
  longestTask = longest;
  state.counters["renderer_peak_MB"] = static_cast<double>(peak) / 1048576;
  state.counters["longest_task_ms"] = longest;
}
BENCHMARK(BM_ReceiverPageShowsTheNewestMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vantori::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The reporter files times under the bare function name, without the suffixes for iterations and
  // manual time, so these strings must match the functions exactly.
  const double fetch = reporter.seconds("BM_BrowserFetchesTheSealedBodyAlone");
  const double page = reporter.seconds("BM_ReceiverPageShowsTheNewestMessages");
  // Builds the chat here if a filter kept both benchmarks from running.
  const double file = static_cast<double>(servedChat().fileSize());
  std::printf("\nexport file: %.1f MB\n", file / 1048576);
  // A time of 0 means the benchmark was filtered out or failed, and the ratio would then mean
  // nothing.
  if (fetch > 0 && page > 0) {
    std::printf("navigation to newest messages shown: %.0f ms; fetch of the sealed body alone: %.0f ms; page_vs_fetch %.2f\n",
                page * 1000, fetch * 1000, page / fetch);
  }
  if (pagePeak > 0) std::printf("page peak memory (renderer): %.0f MB = %.2f x the file\n", pagePeak / 1048576, pagePeak / file);
  if (fetchPeak > 0) std::printf("fetch-alone peak memory (renderer): %.0f MB = %.2f x the file\n", fetchPeak / 1048576, fetchPeak / file);
  if (!phases.empty()) {
    std::printf("page steps from navigation: body received %.0f ms, opened %.0f ms, indexed %.0f ms, shown %.0f ms\n",
                phases["received"], phases["opened"], phases["indexed"], page * 1000);
  }
  if (longestTask > 0) std::printf("longest main-thread task while opening: %.0f ms\n", longestTask);
  std::printf("scrolling up through 20 windows: median %.0f ms, worst %.0f ms to the next two frames; longest task %.0f ms "
              "(0: none over 50 ms)\n", scrollMedian, scrollWorst, scrollLongest);
  benchmark::Shutdown();
  return 0;
}
