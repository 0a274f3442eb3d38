#pragma once

#include <cerrno>
#include <system_error>

// Calling the system's C interface: a call that a signal interrupted is made again, and the error
// of a call that failed is read as an error code.
namespace vantori::sys {

// Makes `call` (open, read, write, fsync, flock, ppoll, ... : a result below 0 means failure, with
// errno set) again for as long as it fails with EINTR, and gives its first other result; errno is
// then that call's. Never for close: Linux releases the descriptor even when close is interrupted.
// Any thread.
template <typename Call>
auto retryOnInterrupt(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// errno as an error code of the generic category; read right after the call that failed. Any thread.
inline std::error_code lastError() noexcept { return {errno, std::generic_category()}; }

}  // namespace vantori::sys
