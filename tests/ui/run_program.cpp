/*
 * Runs a program as a child process and returns its exit code with the text it wrote. The parent
 * builds the argument and environment arrays, forks and waits, then reads two log files in a
 * temporary folder to which the child's output was directed. With files instead of pipes, a child
 * that prints a lot cannot block on a full pipe while the parent waits.
 */
#include "tests/ui/run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sample/temp_dir.h"

namespace vantori::testing {

namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& workingFolder,
                         const EnvironmentChanges& environment) {
  TempDir scratch;
  const std::filesystem::path outLog = scratch.path() / "out.txt";
  const std::filesystem::path errLog = scratch.path() / "err.txt";
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The child's environment is made before the fork: only exec runs after it.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    // Drops changed names as well as unset ones, so a new value added below does not stand beside
    // the old one.
    if (!environment.contains(variable.substr(0, variable.find('=')))) variables.push_back(variable);
  }
  for (const auto& [name, value] : environment) {
    if (value) variables.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // Pointers are taken once the list is complete, because growing the vector could move the
  // strings.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = open(outLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0 && err >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      close(out);
      close(err);
    }

    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, which is then repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult result;
  // A child ended by a signal has no exit code and gives -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readAll(outLog);
  result.err = readAll(errLog);
  result.output = result.out + result.err;
  return result;
}

std::string vantoriSyncExecutable() { return VANTORI_SYNC_EXE; }

}  // namespace vantori::testing
