#include "export/output_folder.h"

#include "platform/places.h"

namespace vantori {

std::filesystem::path defaultOutputFolder() {
  const auto home = places::home();
  const auto cloud = home / "Library/Mobile Documents/com~apple~CloudDocs";
  std::error_code error;
  if (std::filesystem::exists(cloud, error)) return cloud / "Tolvenar";
  return home / "Documents/Tolvenar";
}

}  // namespace vantori
