// vantori-receive: fetches a one-chat transfer link the way a phone does and writes the chat's
// export file (standard output by default).

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "server/transfer_client.h"

namespace {

constexpr const char* kUsage =
    "usage: vantori-receive LINK [--host HOST] [-o FILE]\n"
    "  LINK       vantori://mac-import?host=...&port=...&ticket=...&key=...\n"
    "  --host     connect to HOST instead of the link's host\n"
    "  -o FILE    write the export file to FILE instead of standard output\n"
    "exit status: 0 received, 1 transfer failed, 2 wrong arguments\n";

int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "vantori-receive: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> link;
  std::optional<std::string> host;
  std::optional<std::string> output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--host" || argument == "-o") {
      if (i + 1 >= argc) return fail(std::string(argument) + " needs a value\n" + kUsage, 2);
      (argument == "--host" ? host : output) = argv[++i];
    } else if (argument.starts_with("-") && argument.size() > 1) {
      return fail("unknown option " + std::string(argument) + "\n" + kUsage, 2);
    } else if (link) {
      return fail("only one link may be given\n" + std::string(kUsage), 2);
    } else {
      link = std::string(argument);
    }
  }
  if (!link) return fail("no link given\n" + std::string(kUsage), 2);

  const std::optional<vantori::TransferLink> parts = vantori::parseTransferLink(*link);
  if (!parts) return fail("malformed transfer link (expected vantori://mac-import?host=…&port=…&ticket=…&key=…)");

  const vantori::Fetched<std::vector<std::uint8_t>> received = vantori::receiveTransfer(*parts, host);
  if (!received.value) return fail(received.error);
  const std::string_view bytes(reinterpret_cast<const char*>(received.value->data()), received.value->size());

  if (output) {
    if (const std::error_code error = vantori::files::writeNew(*output, bytes)) {
      return fail("cannot write " + *output + ": " + error.message());
    }
    return 0;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    return fail(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return 0;
}
