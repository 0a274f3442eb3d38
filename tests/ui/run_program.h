#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantori::testing {

// What a finished program left behind.
struct ProgramResult {
  int exitCode = -1;   // -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `arguments` (the program path first) with this process's environment in `workingFolder`
// (this process's own when empty) and waits for it; its output is collected. Throws
// std::runtime_error when it cannot be started.
ProgramResult runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& workingFolder = {});

// The path of the vantori-sync executable under test.
std::string vantoriSyncExecutable();

}  // namespace vantori::testing
