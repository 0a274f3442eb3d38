#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sample/temp_dir.h"

namespace vantori::testing {

// The headless Chromium to drive: $VANTORI_CHROMIUM, else the one the build found, else
// chromium-headless-shell or chromium on PATH; nothing when there is none.
std::optional<std::filesystem::path> findChromium();

// A headless Chromium on a fresh profile, driven through the DevTools protocol over a pipe
// (--remote-debugging-pipe: no port of its own). Background traffic is off and the LAN-style name
// lan.test resolves to 127.0.0.1, so the browser reaches nothing but loopback. One thread.
class HeadlessBrowser {
 public:
  // Starts `executable`; throws std::runtime_error when it cannot be started or does not answer.
  explicit HeadlessBrowser(const std::filesystem::path& executable);
  // Closes the browser and waits for it (killing it if it does not end).
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Sends a command (to a page's session when `session` is given) and returns its result; throws
  // std::runtime_error on a protocol error, an ended browser or no answer within the deadline.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      const std::string& session = {});

  // The first event named `method` (of `session`, when given) that `accept` takes, waiting for it
  // when none has come; it is removed from the kept events. Throws as call does.
  nlohmann::json waitFor(const std::string& method, const std::string& session = {},
                         const std::function<bool(const nlohmann::json& params)>& accept = {});

  // Every event received so far, oldest first, also those that waitFor took.
  const std::vector<nlohmann::json>& events() const { return seen_; }

  // The browser's process and its profile folder.
  pid_t pid() const { return pid_; }
  const std::filesystem::path& profile() const { return profile_; }

  // How long call and waitFor wait for the browser before they fail.
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};

 private:
  // Reads one message, waiting at most until `until`; false on timeout.
  bool readMessage(std::chrono::steady_clock::time_point until);
  void send(const nlohmann::json& message);

  TempDir dir_;
  std::filesystem::path profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string buffer_;
  std::deque<nlohmann::json> pending_;
  std::vector<nlohmann::json> seen_;
  std::vector<nlohmann::json> replies_;
  int nextId_ = 1;
};

// One tab of a HeadlessBrowser, attached with page, network and runtime events on.
class BrowserTab {
 public:
  explicit BrowserTab(HeadlessBrowser& browser);
  ~BrowserTab();
  BrowserTab(const BrowserTab&) = delete;
  BrowserTab& operator=(const BrowserTab&) = delete;

  // Navigates and waits for the page's load event.
  void open(const std::string& url);

  // The value of a JavaScript expression in the page, awaited when it is a promise; throws
  // std::runtime_error with the page's exception text when it throws.
  nlohmann::json evaluate(const std::string& expression);

  // Waits until the receiver page has finished: its body's data-state is "shown", "failed" or
  // "expired"; returns that state.
  std::string settledState();

  // Clicks the middle of the first element matching `selector` with the mouse, as a person would.
  void click(const std::string& selector);

  // Every http(s) address the page asked for, in order (blocked requests included).
  std::vector<std::string> requestedUrls() const;

  // The response headers of the first response for `url`, names lower-cased; empty when none came.
  std::vector<std::pair<std::string, std::string>> responseHeaders(const std::string& url) const;

  // True when the page opened a JavaScript dialog (alert, confirm, prompt).
  bool openedDialog() const;

  const std::string& session() const { return session_; }
  HeadlessBrowser& browser() { return browser_; }

 private:
  HeadlessBrowser& browser_;
  std::string target_;
  std::string session_;
};

}  // namespace vantori::testing
