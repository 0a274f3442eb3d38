// vantori-make-sample-db: writes a sample Messages database for the demo, or a large one for
// benchmarks. Usage: vantori-make-sample-db [--large] OUTPUT.db

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "sample/sample_messages_db.h"

int main(int argc, char** argv) {
  bool large = false;
  std::filesystem::path output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--large") {
      large = true;
    } else if (argument == "-h" || argument == "--help") {
      std::printf("usage: vantori-make-sample-db [--large] OUTPUT.db\n");
      return 0;
    } else if (output.empty() && !argument.starts_with("-")) {
      output = argument;
    } else {
      // A second path or an unknown option empties the output, so "a.db b.db" ends in the usage
      // message and status 2 below.
      output.clear();
      break;
    }
  }
  if (output.empty()) {
    std::fprintf(stderr, "usage: vantori-make-sample-db [--large] OUTPUT.db\n");
    return 2;
  }

  // Written beside the target and renamed over it, so a failure never leaves half a database.
  std::filesystem::path partial = output;
  // The process id keeps concurrent runs apart: process 4321 writes sample.db as
  // sample.db.partial-4321. Staying in the target's folder lets the rename replace the target in
  // one step.
  partial += ".partial-" + std::to_string(getpid());
  try {
    // A bare file name has no parent path, and there is then no folder to create.
    if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path());
    // Clears a leftover from an earlier process with the same id; a missing file is no error here.
    std::filesystem::remove(partial);
    const auto summary =
        large ? vantori::testing::writeLargeMessagesDb(partial) : vantori::testing::writeSampleMessagesDb(partial);
    std::filesystem::rename(partial, output);
    std::printf("%s: %lld chats, %lld messages (largest chat %lld with %lld)\n", output.c_str(),
                static_cast<long long>(summary.chats), static_cast<long long>(summary.messages),
                static_cast<long long>(summary.largestChatID), static_cast<long long>(summary.largestChatMessages));
    return 0;
  } catch (const std::exception& error) {
    // The overload with an error code does not throw on a failed removal, so the first error is
    // still printed and the status is still 1.
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    std::fprintf(stderr, "vantori-make-sample-db: %s\n", error.what());
    return 1;
  }
}
