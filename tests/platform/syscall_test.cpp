#include "platform/syscall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace vantori {
namespace {

TEST(RetryOnInterrupt, callsAgainOnlyWhileTheCallIsInterrupted) {
  struct Case {
    const char* label;
    int interruptions;  // EINTR failures before the final outcome
    int result;         // the final outcome
    int error;          // errno with it
    int calls;
  };
  const Case cases[] = {
      {"success at once", 0, 7, 0, 1},
      {"success after one interruption", 1, 0, 0, 2},
      {"success after several interruptions", 3, 12, 0, 4},
      {"another failure is not retried", 0, -1, EAGAIN, 1},
      {"another failure after interruptions", 2, -1, EBADF, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int calls = 0;
    const int result = sys::retryOnInterrupt([&] {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      errno = c.error;
      return c.result;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(calls, c.calls);
    if (c.result < 0) {
      EXPECT_EQ(sys::lastError(), std::error_code(c.error, std::generic_category()));
    }
  }
}

TEST(RetryOnInterrupt, givesTheErrorOfARealFailedCall) {
  std::array<char, 1> buffer{};
  int calls = 0;
  const ssize_t got = sys::retryOnInterrupt([&] {
    ++calls;
    return ::read(-1, buffer.data(), buffer.size());
  });
  EXPECT_EQ(got, -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sys::lastError(), std::errc::bad_file_descriptor);
}

// The write end of the pipe that the signal handler makes readable.
int signalledPipe = -1;

void writeOneByte(int) {
  const char byte = 'x';
  [[maybe_unused]] const ssize_t wrote = ::write(signalledPipe, &byte, 1);
}

// A real interruption: a signal left pending while blocked is delivered the moment ppoll unblocks
// it, before anything is readable, so the first ppoll fails with EINTR; the handler has by then
// made the pipe readable, so the second succeeds.
TEST(RetryOnInterrupt, retriesASystemCallThatASignalInterrupted) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  signalledPipe = fds[1];
  struct sigaction handler {};
  handler.sa_handler = writeOneByte;
  sigemptyset(&handler.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);
  sigset_t unblocked = mask;
  sigdelset(&unblocked, SIGUSR1);
  ASSERT_EQ(::raise(SIGUSR1), 0);  // pending: this thread blocks it

  int calls = 0;
  int firstError = 0;
  pollfd readable{fds[0], POLLIN, 0};
  // The bound only guards against a hang; a working retry returns at once.
  const timespec bound{10, 0};
  const int ready = sys::retryOnInterrupt([&] {
    ++calls;
    const int outcome = ::ppoll(&readable, 1, &bound, &unblocked);
    if (calls == 1 && outcome < 0) firstError = errno;
    return outcome;
  });

  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  signalledPipe = -1;
  EXPECT_EQ(firstError, EINTR);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ready, 1);
  EXPECT_NE(readable.revents & POLLIN, 0);
}

}  // namespace
}  // namespace vantori
