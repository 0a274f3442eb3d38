#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vantori {

// The reader's only error: `message` is also the text the user sees.
struct DBError : std::exception {
  explicit DBError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

// A database that another program kept locked for longer than the reader waits for it.
struct DBBusyError : DBError {
  // The message names the database's path.
  explicit DBBusyError(const std::string& path)
      : DBError("The Messages database stayed locked by another program: " + path) {}
};

}  // namespace vantori
