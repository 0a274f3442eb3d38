#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "server/sync_server.h"
#include "server/transfer_ticket.h"
#include "tests/server/server_fixture.h"

namespace vantori::testing {

// A value of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); -1 when it cannot be read.
std::int64_t statusBytes(pid_t pid, const std::string& field);

// Open file descriptors of the process.
std::size_t openDescriptors(pid_t pid);

// Writes all bytes; false on an error.
bool writeAll(int fd, const void* data, std::size_t size);

// Reads exactly `size` bytes; false on end of input, an error, or `timeout` passing first.
bool readAll(int fd, void* data, std::size_t size, std::chrono::milliseconds timeout = std::chrono::hours(24));

// A SyncServer in a child process, so that its memory and descriptors can be read apart from the
// clients'. The child serves until its command pipe closes. Fork it before the parent starts any
// thread.
class ServerProcess {
 public:
  ServerProcess(const ServedFolder& folder, std::set<std::string> guids, SyncServer::Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // Asks the server process to hand freed memory back to the system; false when it does not answer.
  bool trim();

  // A transfer ticket the server process issued for `fileName` (at most 255 bytes); nothing when
  // it gave none.
  std::optional<TransferGrant> issueTransfer(const std::string& fileName);

 private:
  // Closes the command pipe, which ends the server process; kills it when it does not end soon.
  void stop();

  pid_t pid_ = -1;
  int commands_ = -1;
  int replies_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vantori::testing
