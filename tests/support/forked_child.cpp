#include "tests/support/forked_child.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

namespace vantori::testing {
namespace {

// The child's exit status when it could not shed the capabilities.
constexpr int kCannotBind = 77;

constexpr std::uint32_t kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

void writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

struct ChildOutcome {
  std::string output;
  int status = 0;  // as waitpid reports it; -1 when no child could be run
};

// Forks, runs `body` in the child (before it, `prepare`; a false from it ends the child with
// kCannotBind), and collects what the child wrote and how it ended.
ChildOutcome runChild(const std::function<bool()>& prepare, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", -1};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {"fork failed", -1};
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (prepare && !prepare()) ::_exit(kCannotBind);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& error) {
      out = std::string("exception: ") + error.what();
    }
    writeAll(fds[1], out);
    // _exit: the child must not run the parent's exit handlers or test teardown.
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildOutcome outcome;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    outcome.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  while (::waitpid(pid, &outcome.status, 0) < 0) {
    if (errno != EINTR) return {"waitpid failed", -1};
  }
  return outcome;
}

bool endedNormally(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

// Raw syscalls keep libcap out of the build; both capabilities sit in the first 32-bit word.
bool shedPermissionOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  if ((data[0].effective & kOverrides) == 0) return true;
  data[0].effective &= ~kOverrides;
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  __user_cap_data_struct check[2]{};
  return ::syscall(SYS_capget, &header, check) == 0 && (check[0].effective & kOverrides) == 0;
}

std::string inChild(const std::function<std::string()>& body) {
  const ChildOutcome outcome = runChild(nullptr, body);
  if (outcome.status == -1) return outcome.output;
  return endedNormally(outcome.status) ? outcome.output : "child ended abnormally";
}

std::optional<std::string> inPermissionBoundChild(const std::function<std::string()>& body) {
  const ChildOutcome outcome = runChild(shedPermissionOverrides, body);
  if (outcome.status == -1) return outcome.output;
  if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == kCannotBind) return std::nullopt;
  if (!endedNormally(outcome.status)) {
    return "child ended abnormally (wait status " + std::to_string(outcome.status) + ")";
  }
  return outcome.output;
}

}  // namespace vantori::testing
