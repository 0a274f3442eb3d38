#include "tests/support/permission_bound_child.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace vantori::testing {
namespace {

// The child's exit status when it could not shed the capabilities.
constexpr int kCannotBind = 77;

constexpr std::uint32_t kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

void writeAll(int fd, const std::string& bytes);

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

namespace {

void writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

std::optional<std::string> inPermissionBoundChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (!shedPermissionOverrides()) ::_exit(kCannotBind);
    writeAll(fds[1], body());
    // _exit: the child must not run the parent's exit handlers or test teardown.
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotBind) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended abnormally (wait status " + std::to_string(status) + ")";
  }
  return out;
}

}  // namespace vantori::testing
