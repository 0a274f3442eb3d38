// The export state file on arbitrary bytes: the pure decoder and loadState from a real support
// folder agree, whatever decodes survives an encode and decode unchanged, and the manifest made
// from it lists only plain files of the output folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "export/export_state.h"
#include "export/exporter.h"
#include "export/manifest_item.h"
#include "fuzz/fuzz_support.h"
#include "export/export_store.h"

using namespace vantori;

namespace {

// An output folder with two export files and a folder that is no export file.
const std::filesystem::path& outputFolder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path path = fuzzing::scratch() / "out";
    std::filesystem::create_directories(path / "dir");
    fuzzing::writeFile(path / "a.txt", "{\"id\":1}\n");
    fuzzing::writeFile(path / "b \xC3\xA9.txt", "");
    fuzzing::writeFile(fuzzing::scratch() / "outside.txt", "secret\n");
    return path;
  }();
  return folder;
}

void checkManifest(const ExportState& state) {
  std::set<std::string> guids;
  for (const auto& [guid, chat] : state.chats) guids.insert(guid);
  const std::vector<ManifestItem> items = Exporter::manifest(ExportStore(fuzzing::supportFolder()), outputFolder(), guids);
  for (const ManifestItem& item : items) {
    fuzzing::require(Exporter::isPlainFileName(item.file), "the manifest lists plain file names only");
    fuzzing::require(std::filesystem::is_regular_file(outputFolder() / item.file), "the manifest lists files only");
    const auto chat = state.chats.find(item.id);
    fuzzing::require(chat != state.chats.end() && chat->second.fileName == item.file, "an item is its chat's file");
  }
  fuzzing::require(manifestBody(items).has_value(), "the manifest of decoded state has a body");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::supportFolder();
  outputFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzzing::asText(data, size);
  const std::optional<ExportState> decoded = decodeState(bytes);

  fuzzing::writeFile(fuzzing::supportFolder() / "state.json", bytes);
  fuzzing::require(ExportStore(fuzzing::supportFolder()).loadState() == decoded.value_or(ExportState{}), "loadState gives what the file decodes to");

  if (decoded) {
    const std::optional<std::string> encoded = encodeState(*decoded);
    fuzzing::require(encoded.has_value(), "a decoded state encodes");
    fuzzing::require(decodeState(*encoded) == decoded, "a state survives encode and decode");
    checkManifest(*decoded);
  }
  return 0;
}
