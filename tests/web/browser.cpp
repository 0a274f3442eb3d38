/*
 * Starts a headless Chromium as a child process and drives it with DevTools messages, JSON texts
 * that each end in a NUL byte, over a pair of pipes. A command goes out through send with a fresh
 * id; readMessage cuts the incoming stream into messages and sorts them into replies, which call
 * picks by id, and events, which waitFor picks by name. BrowserTab builds on this by passing its
 * session id along, so several tabs can share one connection. Nothing reads the pipe in the
 * background: events arrive only while call or waitFor is waiting.
 */
#include "tests/web/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vantori::testing {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Tries the folders of PATH in order and returns the first one holding an executable `name`; an
// unset PATH gives nothing.
std::optional<fs::path> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string folders = path;
  std::size_t at = 0;
  // The bound includes size() so that the last folder is looked at too. For "/bin:/usr/bin" the
  // pieces are 0 to 4 and 5 to 13; `at` then becomes 14, past the size of 13, and the loop ends.
  while (at <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', at), folders.size());
    const fs::path candidate = fs::path(folders.substr(at, end - at)) / name;
    // An empty entry, as in "a::b", is skipped instead of being read as the current folder.
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

// Moves `fd` above the descriptors a child sets up, so that dup2 onto 3 and 4 never meets it.
int movedHigh(int fd) {
  // Takes the lowest free descriptor from 10 up, marked close-on-exec, so the high copy does not
  // survive into the browser.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (high < 0) throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
  return high;
}

}  // namespace

std::optional<fs::path> findChromium() {
  // A non-empty setting is returned without a look at the file, so a wrong path fails when the
  // browser starts and does not quietly select another one. An empty value counts as unset.
  if (const char* setting = std::getenv("VANTORI_CHROMIUM"); setting && *setting) return fs::path(setting);
#ifdef VANTORI_CHROMIUM_PATH
  if (::access(VANTORI_CHROMIUM_PATH, X_OK) == 0) return fs::path(VANTORI_CHROMIUM_PATH);
#endif
  for (const char* name : {"chromium-headless-shell", "chromium"}) {
    if (std::optional<fs::path> found = onPath(name)) return found;
  }
  return std::nullopt;
}

HeadlessBrowser::HeadlessBrowser(const fs::path& executable) : profile_(dir_.path() / "profile") {
  fs::create_directories(profile_);
  int toChild[2];
  int fromChild[2];
  // All four ends are close-on-exec. The browser keeps only descriptors 3 and 4, because dup2
  // creates its copies without that flag.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // The child reads commands from the first pipe and writes answers to the second; the parent
  // keeps the opposite ends.
  const int childIn = movedHigh(toChild[0]);
  const int childOut = movedHigh(fromChild[1]);
  toBrowser_ = toChild[1];
  fromBrowser_ = fromChild[0];

  std::vector<std::string> arguments = {
      executable.string(),
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--user-data-dir=" + profile_.string(),
      "--remote-debugging-pipe",
      "--host-resolver-rules=MAP lan.test 127.0.0.1",
      "--window-size=400,800",
  };
  // Chromium's sandbox cannot start as root; as any other user it stays on.
  if (::geteuid() == 0) arguments.emplace_back("--no-sandbox");
  arguments.emplace_back("about:blank");
  // These pointers refer to the strings inside `arguments`, which must not change from here on.
  // Both the array and the log path are built before the fork, since the child may not allocate
  // memory.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string log = (dir_.path() / "chromium.log").string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    if (::dup2(childIn, 3) < 0 || ::dup2(childOut, 4) < 0) ::_exit(126);
    const int quiet = ::open("/dev/null", O_RDWR);
    // Keeps what the browser writes to stderr; readMessage names this log in its error when the
    // browser ends early.
    const int logged = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (quiet >= 0) {
      ::dup2(quiet, 0);
      ::dup2(quiet, 1);
    }
    if (logged >= 0) ::dup2(logged, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(childIn);
  ::close(childOut);
  // The first round trip shows that the browser runs and answers. The parent has closed its copies
  // of the child's ends by now, so a browser that exits shows up as end of file in readMessage and
  // not as a wait until the deadline.
  call("Browser.getVersion");
}

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    try {
      // Uses send and not call: the reply is of no interest, and waiting for it could take the
      // full deadline.
      send({{"id", nextId_++}, {"method", "Browser.close"}});
    } catch (const std::exception&) {
      // The browser is gone already; waiting below reaps it.
    }
    ::close(toBrowser_);
    // It ends soon after Browser.close (or after its pipe closes); a bounded wait, then SIGKILL.
    int status = 0;
    bool ended = false;
    // One hundred rounds of 50 ms give the browser about five seconds to end by itself.
    for (int round = 0; round < 100 && !ended; ++round) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, so that counts as ended too.
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        ended = true;
        break;
      }
      // A poll on no descriptors is simply a sleep of 50 ms.
      pollfd none{};
      ::poll(&none, 0, 50);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

// The NUL marks the end of the message. It cannot occur inside the text, because dump() escapes
// control characters. A pipe may accept part of a long message, so the loop continues from the
// last byte written.
void HeadlessBrowser::send(const json& message) {
  std::string text = message.dump();
  text.push_back('\0');
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(toBrowser_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw std::runtime_error("the browser's pipe is closed");
    done += static_cast<std::size_t>(wrote);
  }
}

bool HeadlessBrowser::readMessage(std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Looks at the buffer before the clock: a message that has already arrived is returned even
    // when `until` has passed.
    const std::size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      // One read may bring several messages or a part of one. With {"id":1}, a NUL and {"me in the
      // buffer, the first 8 bytes are parsed, 9 are erased, and {"me waits for the rest.
      json message = json::parse(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      if (message.contains("id")) {
        replies_.push_back(std::move(message));
      } else {
        // Copied here before the move below: seen_ keeps the full history, while waitFor removes
        // what it takes from pending_.
        seen_.push_back(message);
        pending_.push_back(std::move(message));
      }
      return true;
    }
    // Worked out again in each round, so interrupted or partial reads do not extend the wait. Less
    // than a millisecond left rounds down to zero and counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fromBrowser_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::read(fromBrowser_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("the browser ended (its log: " + (dir_.path() / "chromium.log").string() + ")");
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Sends the command and reads messages until the reply with its id turns up. Events that arrive
// meanwhile are kept for waitFor.
json HeadlessBrowser::call(const std::string& method, const json& params, const std::string& session) {
  const int id = nextId_++;
  json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  send(message);
  // One deadline covers the whole exchange, however many other messages come in between.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto reply = std::find_if(replies_.begin(), replies_.end(), [id](const json& r) { return r["id"] == id; });
    if (reply != replies_.end()) {
      json answer = std::move(*reply);
      replies_.erase(reply);
      if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
      return answer.value("result", json::object());
    }
    if (!readMessage(until)) throw std::runtime_error(method + ": no answer from the browser");
  }
}

// Searches the events already kept before it reads more, so an event that came in during an
// earlier call is still found. An empty session matches events of any session.
json HeadlessBrowser::waitFor(const std::string& method, const std::string& session,
                              const std::function<bool(const json&)>& accept) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::size_t looked = 0;
  for (;;) {
    // Starts after the events this wait has already refused, so `accept` sees each one once. The
    // place is kept as an index because adding to a deque invalidates its iterators.
    for (auto event = pending_.begin() + static_cast<std::ptrdiff_t>(looked); event != pending_.end(); ++event) {
      const bool sameSession = session.empty() || event->value("sessionId", "") == session;
      if ((*event)["method"] == method && sameSession && (!accept || accept((*event)["params"]))) {
        // Copied out first, since erase destroys the event.
        json params = (*event)["params"];
        pending_.erase(event);
        return params;
      }
    }
    looked = pending_.size();
    if (!readMessage(until)) throw std::runtime_error("no " + method + " event from the browser");
  }
}

// Opens a blank tab and attaches to it in flat mode, where its messages carry a sessionId on the
// shared pipe. The browser must outlive the tab, whose destructor still calls it.
BrowserTab::BrowserTab(HeadlessBrowser& browser) : browser_(browser) {
  target_ = browser_.call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
  session_ = browser_.call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}})["sessionId"];
  // These events are reported only once enabled, so this has to happen before open() navigates.
  browser_.call("Page.enable", json::object(), session_);
  browser_.call("Network.enable", json::object(), session_);
  browser_.call("Runtime.enable", json::object(), session_);
}

BrowserTab::~BrowserTab() {
  try {
    browser_.call("Target.closeTarget", {{"targetId", target_}});
  } catch (const std::exception&) {
    // The browser is closing anyway.
  }
}

void BrowserTab::open(const std::string& url) {
  const json navigated = browser_.call("Page.navigate", {{"url", url}}, session_);
  // A failed navigation is still a successful command; the reason stands in its result, so call
  // does not throw for it.
  if (navigated.contains("errorText")) throw std::runtime_error("cannot open " + url + ": " + navigated["errorText"].dump());
  browser_.waitFor("Page.loadEventFired", session_);
}

// Returns the value as JSON, and null when there is none, as for undefined. An exception in the
// page arrives inside the result, so it is turned into a throw here.
json BrowserTab::evaluate(const std::string& expression) {
  const json result = browser_.call(
      "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session_);
  if (result.contains("exceptionDetails")) {
    throw std::runtime_error("the page threw: " + result["exceptionDetails"].dump());
  }
  return result["result"].value("value", json());
}

// Checks the state once before it observes the body, because a MutationObserver reports later
// changes only and would miss a state that is already set.
std::string BrowserTab::settledState() {
  return evaluate(R"js(new Promise((resolve) => {
    const settled = () => ['shown', 'failed', 'expired'].includes(document.body && document.body.dataset.state);
    if (settled()) return resolve(document.body.dataset.state);
    new MutationObserver((changes, observer) => {
      if (!settled()) return;
      observer.disconnect();
      resolve(document.body.dataset.state);
    }).observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
  }))js");
}

void BrowserTab::click(const std::string& selector) {
  // Dumping the selector as JSON gives a quoted and escaped JavaScript string. The coordinates are
  // relative to the viewport, and the element is not scrolled into view first.
  const json box = evaluate("(() => { const r = document.querySelector(" + json(selector).dump() +
                            ").getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()");
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    browser_.call("Input.dispatchMouseEvent",
                  {{"type", type}, {"x", box["x"]}, {"y", box["y"]}, {"button", "left"}, {"clickCount", 1}}, session_);
  }
}

// Goes through the events read so far and does not wait, so a request whose event is still in the
// pipe is not listed. Other schemes, such as blob: or about:, are left out.
std::vector<std::string> BrowserTab::requestedUrls() const {
  std::vector<std::string> urls;
  for (const json& event : browser_.events()) {
    if (event["method"] != "Network.requestWillBeSent" || event.value("sessionId", "") != session_) continue;
    const std::string url = event["params"]["request"]["url"];
    if (url.starts_with("http:") || url.starts_with("https:")) urls.push_back(url);
  }
  return urls;
}

std::vector<std::pair<std::string, std::string>> BrowserTab::responseHeaders(const std::string& url) const {
  for (const json& event : browser_.events()) {
    if (event["method"] != "Network.responseReceived" || event.value("sessionId", "") != session_) continue;
    const json& response = event["params"]["response"];
    // The address must match exactly as the browser reports it.
    if (response["url"] != url) continue;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : response["headers"].items()) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      headers.emplace_back(lower, value.get<std::string>());
    }
    return headers;
  }
  return {};
}

// Looks through the full history, so it does not matter whether waitFor has taken the event.
bool BrowserTab::openedDialog() const {
  return std::any_of(browser_.events().begin(), browser_.events().end(), [this](const json& event) {
    return event["method"] == "Page.javascriptDialogOpening" && event.value("sessionId", "") == session_;
  });
}

}  // namespace vantori::testing
