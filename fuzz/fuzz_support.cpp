#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "sample/temp_dir.h"

namespace vantori::fuzzing {

std::vector<std::uint8_t> transferKey() {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

const std::filesystem::path& scratch() {
  static const testing::TempDir dir;
  return dir.path();
}

const std::filesystem::path& supportFolder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path path = scratch() / "support";
    std::filesystem::create_directories(path);
    setenv("VANTORI_SYNC_HOME", path.c_str(), 1);
    return path;
  }();
  return folder;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  require(static_cast<bool>(out), "the harness can write its scratch files");
}

}  // namespace vantori::fuzzing
