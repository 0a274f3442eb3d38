// vantori-receive: fetches a one-chat transfer link the way a phone does and writes the chat's
// export file (standard output by default). The body is opened as it arrives and kept in a
// temporary file, so that nothing unauthenticated ever becomes the output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "client/transfer_client.h"

namespace {

namespace fs = std::filesystem;

// Printed under each message of usageError; the full kUsage goes to standard output for --help.
constexpr const char* kHint = "usage: vantori-receive [--host HOST] [-o FILE] LINK|-  (--help for more)\n";

constexpr const char* kUsage =
    "usage: vantori-receive [--host HOST] [-o FILE] LINK|-\n"
    "Fetches a one-chat transfer link the way a phone does and writes the chat's export file.\n"
    "\n"
    "  LINK               vantori://mac-import?host=...&port=...&ticket=...&key=...\n"
    "  -                  read the link from standard input (its first line): this keeps the\n"
    "                     link's key out of the process list, which every local user can read\n"
    "  --host HOST        connect to HOST instead of the link's host\n"
    "  -o, --output FILE  write the export file to FILE instead of standard output; FILE is\n"
    "                     written only once the whole transfer has arrived and checks out\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show the version and exit\n"
    "Options with a value also take it as --host=HOST and --output=FILE.\n"
    "\n"
    "Exit status: 0 received; 1 transfer failed; 2 wrong arguments or a malformed link.\n";

// Returns the status for main to pass on: 1 for a failed transfer or file operation, while
// usageError gives 2.
int fail(const std::string& message) {
  std::fprintf(stderr, "vantori-receive: %s\n", message.c_str());
  return 1;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "vantori-receive: %s\n%s", message.c_str(), kHint);
  return 2;
}

// Reads errno as it stands, so take the text before any call that may change it, such as the
// unlink in discard.
std::string lastError() { return std::strerror(errno); }

// write may take part of the data, so the loop goes on from where it stopped: if 4096 of 65536
// bytes are taken, 61440 remain. An interrupted call is repeated. After a failed write errno still
// holds the cause, which the callers report.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The first line of standard input, without surrounding white space; nothing when it cannot be read.
std::optional<std::string> linkFromInput() {
  std::string text;
  char chunk[4096];
  // A link is a few hundred bytes; more than this is not one.
  while (text.size() < 65'536 && text.find('\n') == std::string::npos) {
    // A pipe may deliver the line in pieces. The limit is tested before each read, so the text can
    // reach 65,535 + 4,096 = 69,631 bytes at most.
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  // Without a newline find gives npos and the whole text is kept, so a last line that just ends is
  // accepted.
  text = text.substr(0, text.find('\n'));
  const std::size_t start = text.find_first_not_of(" \t\r");
  // A blank line gives an empty string, not nullopt: main answers the first as wrong usage (2) and
  // the second as a failure (1).
  if (start == std::string::npos) return std::string();
  // For "  ab\r" start is 2 and the last kept character is at 3, so the length is 3 + 1 - 2 = 2.
  return text.substr(start, text.find_last_not_of(" \t\r") + 1 - start);
}

// A temporary file for the body: beside `output` (so that it can take its place by rename), or
// an unnamed one in the temporary folder for standard output. `path` is left empty when unnamed.
vantori::FileDescriptor temporaryFor(const std::optional<fs::path>& output, fs::path& path) {
  if (output) {
    // rename works only within one file system, hence the output's own folder. A bare file name
    // has no parent path and means the current folder.
    const fs::path folder = output->has_parent_path() ? output->parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + output->filename().string() + ".part-XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    // mkostemp has put the real name into `pattern`. `path` is set only on success, so discard
    // cannot remove a file that was not made here.
    if (fd >= 0) path = pattern;
    return vantori::FileDescriptor(fd);
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // Opened for reading too, because copyToOutput reads the body back through this descriptor.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // WORKAROUND: file systems without O_TMPFILE (some overlay and network ones): a named file,
    // removed at once.
    std::string pattern = folder + "/vantori-receive-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    // The open descriptor keeps the data reachable after the name is gone, so main has nothing to
    // remove later.
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  return vantori::FileDescriptor(fd);
}

// Receiving leaves the file offset at the end; without the rewind the first read would return 0
// and an empty output would count as success.
bool copyToOutput(int from) {
  if (::lseek(from, 0, SEEK_SET) != 0) return false;
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t got = ::read(from, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(STDOUT_FILENO, chunk, static_cast<std::size_t>(got))) return false;
  }
}

}  // namespace

// Reads the arguments, resolves the link, receives into the temporary file and only then renames
// it or copies it out. Each failure returns before the output step that follows it.
int main(int argc, char** argv) {
  std::optional<std::string> link;
  std::optional<std::string> host;
  std::optional<fs::path> output;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // A lone "-" is not an option but the link argument, and after "--" everything is.
    if (!optionsEnded && argument.starts_with("-") && argument != "-") {
      if (argument == "--") {
        optionsEnded = true;
        continue;
      }
      if (argument == "-h" || argument == "--help") {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
      }
      if (argument == "--version") {
        std::printf("vantori-receive %s\n", VANTORI_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
      }
      const std::size_t equals = argument.find('=');
      // "--host=abc" splits at 6 into "--host" and "abc". Short options are not split, so "-o=x"
      // is unknown.
      const std::string_view name = argument.starts_with("--") ? argument.substr(0, equals) : argument;
      if (name != "--host" && name != "-o" && name != "--output") {
        return usageError("unknown option " + std::string(argument));
      }
      std::string value;
      // A name shorter than the argument means the value came after "=". "--host=" then gives an
      // empty value, refused below.
      if (name != argument) {
        value = std::string(argument.substr(equals + 1));
      } else if (i + 1 < argc) {
        // The next argument is taken as it stands, even when it begins with a dash.
        value = argv[++i];
      } else {
        return usageError(std::string(name) + " needs a value");
      }
      if (value.empty()) return usageError(std::string(name) + " needs a value");
      if (name == "--host") {
        host = value;
      } else {
        output = fs::path(value);
      }
    } else if (link) {
      return usageError("only one link may be given");
    } else {
      link = std::string(argument);
    }
  }
  if (!link) return usageError("no link given");
  if (*link == "-") {
    const std::optional<std::string> read = linkFromInput();
    if (!read) return fail("cannot read the link from standard input: " + lastError());
    if (read->empty()) return usageError("no link on standard input");
    link = *read;
  }

  const std::optional<vantori::TransferLink> parts = vantori::parseTransferLink(*link);
  // Checked before a file is made or a host contacted. The message does not repeat the link, which
  // would show its key.
  if (!parts) {
    std::fprintf(stderr,
                 "vantori-receive: malformed transfer link (expected vantori://mac-import?host=…&port=…&ticket=…&key=…)\n");
    return 2;
  }

  fs::path temporary;
  // Made before the transfer starts, so a folder that cannot be written to is reported without
  // contacting the host.
  vantori::FileDescriptor body = temporaryFor(output, temporary);
  if (!body) {
    return fail("cannot make a temporary file" + (output ? " beside " + output->string() : std::string()) + ": " +
                lastError());
  }
  // Does nothing for an unnamed file. A named one outlives the process, so each failure from here
  // on has to call this.
  const auto discard = [&temporary] {
    if (!temporary.empty()) ::unlink(temporary.c_str());
  };
  const std::string writeError = "cannot write " + (output ? output->string() : std::string("the transfer"));
  // Set when a piece could not be written, since later calls may change errno before the report.
  // Zero means the failure lay elsewhere.
  int savedErrno = 0;
  const vantori::Fetched<std::uint64_t> received = vantori::receiveTransferInto(
      *parts,
      [&](std::span<const std::uint8_t> piece) {
        if (writeAll(body.get(), piece.data(), piece.size())) return true;
        savedErrno = errno;
        return false;
      },
      host, std::chrono::seconds(30), writeError);
  if (!received.value) {
    discard();
    if (savedErrno != 0) return fail(received.error + ": " + std::strerror(savedErrno));
    return fail(received.error);
  }

  // umask can be read only by setting it, hence the two calls. mkostemp makes the file with mode
  // 0600; with a mask of 022 it becomes 0666 & ~022 = 0644. fsync comes before the rename so that
  // the final name does not point at data still to be written.
  if (output) {
    // The file gets the mode a new file of this user gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(body.get(), 0666 & ~mask) != 0 || ::fsync(body.get()) != 0) {
      const std::string error = lastError();
      discard();
      return fail(writeError + ": " + error);
    }
    // Closed before the rename, so that a write error reported only at close still leaves the old
    // FILE in place.
    if (const std::error_code closed = body.close()) {
      discard();
      return fail(writeError + ": " + closed.message());
    }
    // Replaces an existing FILE in one step: a reader finds the old content or the new, not a
    // part.
    if (::rename(temporary.c_str(), output->c_str()) != 0) {
      const std::string error = lastError();
      discard();
      return fail(writeError + ": " + error);
    }
    return 0;
  }
  // Reached only after a complete transfer; a failure here can still leave part of the file
  // written to the output.
  if (!copyToOutput(body.get())) return fail("cannot write to standard output: " + lastError());
  return 0;
}
