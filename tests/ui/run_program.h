#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantori::testing {

// What a finished program left behind.
struct ProgramResult {
  int exitCode = -1;   // -1 when it did not exit normally
  std::string output;  // standard output, then standard error
  std::string out;     // standard output alone
  std::string err;     // standard error alone
};

// Changes to the environment for one program: a value sets the variable, none unsets it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Runs `arguments` (the program path first) with this process's environment in `workingFolder`
// (this process's own when empty), with `environment` applied, and waits for it; its output is
// collected. Throws std::runtime_error when it cannot be started.
ProgramResult runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& workingFolder = {},
                         const EnvironmentChanges& environment = {});

// The path of the vantori-sync executable under test.
std::string vantoriSyncExecutable();

}  // namespace vantori::testing
