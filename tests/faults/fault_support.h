#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "export/sync_result.h"
#include "server/sync_server.h"
#include "client/transfer_client.h"
#include "tests/support/forked_child.h"
#include "tests/server/local_server.h"

namespace vantori::testing {

// A program started as a child process with the test's environment; its standard input and
// output are pipes. Killed (SIGKILL) and reaped at the end of scope when still running.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of its output without the line feed; nothing when it ends or `timeout` passes.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything it still writes until it closes its output.
  std::string readRest();
  // Writes `line` and a line feed to its standard input; false when it cannot take them.
  bool writeLine(const std::string& line);
  // Closes its standard input (the helpers take that as "finish now").
  void closeInput();
  void kill();
  // Waits for the end; the wait status as waitpid gives it.
  int wait();
  // True once it has ended (reaps it).
  bool exited();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// `result` as one text: "added/chatsTouched|error|error...".
std::string joined(const SyncResult& result);

// A SyncServer listening on any free port of the loopback, ready to be asked.
struct ListeningServer {
  explicit ListeningServer(std::set<std::string> guids = {}, std::filesystem::path folder = "/");
  std::unique_ptr<SyncServer> server;
  std::set<std::string> guids;
  std::filesystem::path folder;
  std::uint16_t port = 0;  // 0 when no listener reported ready in time

  // issueTransfer for the served export file `fileName`, resolved as the controller does.
  std::optional<TransferGrant> issueTransfer(const std::string& fileName) {
    return issueTransferFor(*server, folder, guids, fileName);
  }
};

// Sends `request` to 127.0.0.1:`port` and reads the reply; nothing when none came whole.
std::optional<HttpReply> ask(std::uint16_t port, const std::string& request);

// What a JSON-lines export file holds.
struct LinesCheck {
  bool endsWithLineFeed = true;  // true for an empty file
  std::size_t lines = 0;
  std::vector<std::string> badLines;  // lines that are not a JSON object with a string "id"
  std::vector<std::string> ids;       // "id" of every good line, in order (with `records`)
  std::set<std::string> titles;       // distinct "conversationName" values (with `records`)
};
// Every line of `file` checked as JSON; with `records` each is also read as an export record.
LinesCheck checkLines(const std::filesystem::path& file, bool records = true);

// Every record id an export must hold ("mac:<guid>:<row>"), per chat guid, read straight from
// the Messages database; throws std::runtime_error when it cannot be read.
std::map<std::string, std::set<std::string>> recordIDsInDatabase(const std::filesystem::path& database);

// The largest message row id of each chat guid, read straight from the database.
std::map<std::string, std::int64_t> lastRowsInDatabase(const std::filesystem::path& database);

// Names in `folder` that begin with "." (temporaries, for export folders).
std::vector<std::string> hiddenEntries(const std::filesystem::path& folder);

// The whole file, or empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Replaces `path` with `bytes`.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Permission bits of `path`; -1 when it cannot be examined.
int modeOf(const std::filesystem::path& path);

}  // namespace vantori::testing
