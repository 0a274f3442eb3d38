/*
 * Runs helper programs as children over a pair of pipes and reads back what an export run left
 * behind, so a fault test can stop a process at a chosen moment and then judge the result. Output
 * passes through one buffer shared by the line reader and the read-to-the-end call, and the wait
 * status is kept once the child is reaped, which decides whether its pid may still be signalled.
 * The remaining functions start a loopback server, check export lines and query the database
 * directly for the expected ids.
 */
#include "tests/faults/fault_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <iterator>
#include <memory>
#include <stdexcept>

// Handed to execve, so variables the test sets before constructing a ChildProcess reach the child.
extern char** environ;

namespace vantori::testing {

// The first element of argv must be a path, since execve does not search PATH. Both pipes are
// close-on-exec, but dup2 clears that flag on the copies, so the program starts with just its
// standard ends. Otherwise it would hold a write end of its own input and never see that input
// end.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  in_ = input[1];
  out_ = output[0];
}

ChildProcess::~ChildProcess() {
  // Without a stored status the child has not been reaped, so the pid is still its own; the wait
  // then keeps it from staying a zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the deadline and the descriptor, so lines already received are
    // still delivered after the output closed or with a zero timeout.
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd wanted{out_, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(out_);
      // The next pass finds no line feed and returns nothing. An unfinished last line stays in the
      // buffer, where readRest picks it up.
      out_ = -1;
      continue;
    }
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Starts with what readLine left buffered, then blocks without a timeout until the write end of
// the pipe is closed.
std::string ChildProcess::readRest() {
  std::string out = std::move(buffered_);
  buffered_.clear();
  if (out_ < 0) return out;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out_);
  out_ = -1;
  return out;
}

bool ChildProcess::writeLine(const std::string& line) {
  const std::string bytes = line + "\n";
  // A pipe may take only part of the bytes, so the loop resumes after those already written.
  for (std::size_t done = 0; done < bytes.size();) {
    if (in_ < 0) return false;
    const ssize_t wrote = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void ChildProcess::kill() {
  // A reaped pid can be reused by another process, hence the check. The status is still collected
  // by wait or exited.
  if (!status_) ::kill(pid_, SIGKILL);
}

int ChildProcess::wait() {
  // A second waitpid on a reaped child would fail, so the first status is kept and returned again.
  if (status_) return *status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

bool ChildProcess::exited() {
  if (status_) return true;
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs; the status stored here is what a later
  // wait returns.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return status_.has_value();
}

ListeningServer::ListeningServer(std::set<std::string> guids, std::filesystem::path folder)
    : server(localServer()), guids(guids), folder(folder) {
  // Shared with the callback, which may outlive this constructor. The once flag matters because
  // setting a promise twice throws.
  auto ready = std::make_shared<std::promise<std::uint16_t>>();
  auto once = std::make_shared<std::once_flag>();
  server->onReady = [ready, once](std::uint16_t port) { std::call_once(*once, [&] { ready->set_value(port); }); };
  // These are the parameters, which hide the members of the same name; the members keep their own
  // copies.
  server->update(std::move(guids), std::move(folder));
  auto reported = ready->get_future();
  server->start(0);
  if (reported.wait_for(std::chrono::seconds(10)) == std::future_status::ready) port = reported.get();
}

std::optional<HttpReply> ask(std::uint16_t port, const std::string& request) {
  auto reply = exchange("127.0.0.1", port, request, std::chrono::seconds(10));
  return reply.value;
}

// One added message, one touched chat and one error give "1/1|Book Club: File too large".
std::string joined(const SyncResult& result) {
  std::string out = std::to_string(result.added) + "/" + std::to_string(result.chatsTouched);
  for (const auto& error : result.errors) out += "|" + error;
  return out;
}

LinesCheck checkLines(const std::filesystem::path& file, bool records) {
  LinesCheck check;
  const std::string text = readFile(file);
  check.endsWithLineFeed = text.empty() || text.back() == '\n';
  std::size_t start = 0;
  while (start < text.size()) {
    // "a\nb" counts as two lines and "a\n" as one; an empty line between two others counts and is
    // bad.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    ++check.lines;
    if (!records) {
      // Without building values: well-formed JSON that is an object naming an "id".
      if (!nlohmann::json::accept(line) || !line.starts_with("{") || line.find("\"id\":\"") == std::string_view::npos) {
        check.badLines.emplace_back(line.substr(0, 200));
      }
      start = end + 1;
      continue;
    }
    // Malformed text yields a discarded value instead of an exception; it is not an object, so it
    // lands in badLines.
    const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    const auto id = value.is_object() ? value.find("id") : value.end();
    if (!value.is_object() || id == value.end() || !id->is_string()) {
      check.badLines.emplace_back(line.substr(0, 200));
    } else {
      check.ids.push_back(id->get<std::string>());
      if (const auto name = value.find("conversationName"); name != value.end() && name->is_string()) {
        check.titles.insert(name->get<std::string>());
      }
    }
    start = end + 1;
  }
  return check;
}

namespace {

// Runs `sql` on a read-only connection and hands each row to `row`.
void eachRow(const std::filesystem::path& database, const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // Owns the handle before the result is checked, because SQLite usually returns one even when
  // opening fails, and the error text is read from it.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(db, sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  if (opened != SQLITE_OK || sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errmsg(db));
  }
  // Declared after the connection so that it is finalized first; sqlite3_close refuses while a
  // statement is open.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(stmt, sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  // An end other than SQLITE_DONE, such as a busy database, throws, so a partial result never
  // passes for the whole.
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errmsg(db));
}

std::string textOf(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

// Message row 7 in a chat with guid "g" becomes "mac:g:7". A chat without messages gets no entry.
std::map<std::string, std::set<std::string>> recordIDsInDatabase(const std::filesystem::path& database) {
  std::map<std::string, std::set<std::string>> out;
  eachRow(database, "SELECT c.guid, j.message_id FROM chat_message_join j JOIN chat c ON c.ROWID = j.chat_id",
          [&out](sqlite3_stmt* row) {
            const std::string guid = textOf(row, 0);
            out[guid].insert("mac:" + guid + ":" + std::to_string(sqlite3_column_int64(row, 1)));
          });
  return out;
}

std::map<std::string, std::int64_t> lastRowsInDatabase(const std::filesystem::path& database) {
  std::map<std::string, std::int64_t> out;
  eachRow(database,
          "SELECT c.guid, MAX(j.message_id) FROM chat_message_join j JOIN chat c ON c.ROWID = j.chat_id GROUP BY c.guid",
          [&out](sqlite3_stmt* row) { out[textOf(row, 0)] = sqlite3_column_int64(row, 1); });
  return out;
}

std::vector<std::string> hiddenEntries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  // A folder that cannot be opened yields an empty list, the same as one without hidden names.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int modeOf(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return -1;
  // Keeps the set-id and sticky bits but drops the file type: 0100600 becomes 0600.
  return static_cast<int>(info.st_mode & 07777);
}

}  // namespace vantori::testing
