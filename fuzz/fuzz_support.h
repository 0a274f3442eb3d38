#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

// Small helpers shared by the fuzz harnesses.
namespace vantori::fuzzing {

// The pairing token and transfer tickets the route harness serves; the seed heads use them.
inline constexpr std::string_view kServedToken = "tok-EN_0123456789abcde";
inline constexpr std::string_view kLiveTicket = "TICKETa-b_c";
inline constexpr std::string_view kExpiredTicket = "OLD";
inline constexpr std::string_view kMissingFileTicket = "GONE";

// The ticket and 32-byte key of the transfer link the transfer client harness fetches; its seed
// replies are sealed under them.
inline constexpr std::string_view kTransferTicket = "Tk-0123456789_abcdefghij";
std::vector<std::uint8_t> transferKey();

// Aborts with `what` on stderr when `condition` is false, so that libFuzzer keeps the input.
void require(bool condition, const char* what);

// The fuzzer's bytes viewed as text.
std::string_view asText(const std::uint8_t* data, std::size_t size);

// This process's scratch folder under $TMPDIR (else /tmp), made on first use and removed at exit.
// Throws std::filesystem::filesystem_error when it cannot be made.
const std::filesystem::path& scratch();

// A support folder inside scratch(), made and named in $VANTORI_SYNC_HOME on first use.
const std::filesystem::path& supportFolder();

// Confines what this process may change in the file system (write, create, remove, rename,
// truncate) to the folders `writable` and everything below them, for good, with Landlock; reading
// stays free. False when the kernel offers no Landlock or refuses it: nothing is confined then.
bool confineChanges(const std::vector<std::filesystem::path>& writable);

// The folders a libFuzzer run writes to, from its arguments: the corpus folders and the folder of
// the artifact prefix (the working folder when there is none).
std::vector<std::filesystem::path> fuzzerOutputFolders(int argc, char** argv);

// Creates or truncates `path` with `bytes` (no fsync: the harness re-reads at once); aborts on failure.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantori::fuzzing
