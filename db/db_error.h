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

}  // namespace vantori
