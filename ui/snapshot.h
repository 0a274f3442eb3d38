#pragma once

#include <filesystem>

namespace vantori {

struct Places;

class AppState;

// Draws the panel three times with built-in sample data and saves "dropdown-list.png",
// "dropdown-qr.png" and "dropdown-access.png" (2 pixels per point) into a folder.
namespace Snapshot {

// The fixed sample address drawn as the QR code of the "qr" image.
inline constexpr const char* kSampleAddress = "https://vantori.app/example";

// Fills `app` with the sample state every image shares: six chats with their titles and the
// status of a recent export, the last dates counted back from now. Main thread.
void state(AppState& app);

// Creates `folder` (with parents) and writes the three images of sample controllers over `places`,
// replacing files of the same names; every failure only loses the image concerned and is not
// reported. Sets Look::snapshotting. Main thread, with a QApplication and before its event loop
// runs.
void write(const std::filesystem::path& folder, const Places& places);

}  // namespace Snapshot
}  // namespace vantori
