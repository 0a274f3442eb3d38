#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace vantori {

// Asks the user for a folder: folders only, new folders may be made. Main thread, modal.
class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // The chosen folder, or none when the user cancels; starts at `initialFolder`.
  virtual std::optional<std::filesystem::path> choose(const std::filesystem::path& initialFolder) = 0;
};

// Asks the user for a Messages source: a database file or an iPhone backup folder. Main thread,
// modal.
class SourceChooser {
 public:
  virtual ~SourceChooser() = default;
  // The chosen file or folder, or none when the user cancels; starts at `initialFolder`.
  virtual std::optional<std::filesystem::path> choose(const std::filesystem::path& initialFolder) = 0;
};

// Hands a URL to the desktop. Main thread; the outcome is ignored.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url) = 0;
};

// The computer's LAN IPv4 address for transfer links. Main thread.
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // Dotted-decimal text, or none when no interface qualifies.
  virtual std::optional<std::string> localIPv4() const = 0;
};

// The controller's platform seams. The dialogs and the URL opener are the interface's (ui/ hands
// the real ones in); without them choosing does nothing and links are dropped.
struct AppSeams {
  std::shared_ptr<FolderChooser> folderChooser;
  std::shared_ptr<SourceChooser> sourceChooser;
  std::shared_ptr<UrlOpener> urlOpener;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<AddressLookup> addressLookup;
  // The wait of the automatic export, measured from the end of the previous check.
  std::chrono::milliseconds autoExportInterval{std::chrono::seconds(30)};

  // No dialogs and no URL opener; the system clock, net::localIPv4 and 30 seconds.
  static AppSeams defaults();
};

}  // namespace vantori
