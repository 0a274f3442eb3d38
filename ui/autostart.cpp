/*
 * Switches starting at login on and off by writing or deleting a desktop entry; the files
 * themselves are the setting, and no other state is kept. Reading accepts either of two entry
 * names, while switching on writes the current one and deletes the earlier one.
 * replaceEarlierEntry goes through isEnabled and setEnabled, so an earlier entry hands on whether
 * the program starts.
 */
#include "ui/autostart.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/files.h"

namespace vantori::Autostart {

namespace {

// An entry that exists and does not say Hidden=true, the desktop's way of switching it off.
bool enabledEntry(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The newline ties the match to the start of a line, so "X-Hidden=true" does not count.
  return text.find("\nHidden=true") == std::string::npos;
}

// A file that was not there gives no error and counts as removed.
bool removed(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  return !error;
}

}  // namespace

std::filesystem::path entryPath(const std::filesystem::path& config) {
  return config / "autostart" / "app.vantori.VantoriSync.desktop";
}

std::filesystem::path earlierEntryPath(const std::filesystem::path& config) {
  return config / "autostart" / "vantori-sync.desktop";
}

std::string entryText(const std::string& program) {
  const bool quoted = program.find_first_of(" \t\"'\\$`<>~|&;*?#()") != std::string::npos;
  std::string exec;
  if (quoted) exec.push_back('"');
  for (const char c : program) {
    // Together with the second escaping below, "$" in a quoted path ends up as "\\$" and one
    // backslash as four.
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) exec.push_back('\\');
    exec.push_back(c);
  }
  if (quoted) exec.push_back('"');
  // In a desktop entry's string values a backslash is itself escaped once more.
  std::string value;
  for (const char c : exec) {
    if (c == '\\') value += '\\';
    value += c;
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=Vantori Sync\nComment=Keeps the chosen chats exported\n";
  text.append("Exec=").append(value).append("\n");
  text.append("Icon=app.vantori.VantoriSync\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  return text;
}

bool isEnabled(const std::filesystem::path& config) {
  return enabledEntry(entryPath(config)) || enabledEntry(earlierEntryPath(config));
}

bool setEnabled(const std::filesystem::path& config, bool enabled, const std::string& program) {
  const std::filesystem::path path = entryPath(config);
  if (!enabled) {
    // Kept in a variable so that the second removal is tried even when the first fails.
    const bool ours = removed(path);
    return removed(earlierEntryPath(config)) && ours;
  }
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  // Written before the earlier entry is removed: if writing fails, that entry stays in force.
  if (error || files::writeAtomic(path, entryText(program))) return false;
  // Two entries would start the program twice at login.
  return removed(earlierEntryPath(config));
}

bool replaceEarlierEntry(const std::filesystem::path& config, const std::string& program) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as an entry too.
  if (!std::filesystem::exists(std::filesystem::symlink_status(earlierEntryPath(config), error))) return true;
  return setEnabled(config, isEnabled(config), program);
}

}  // namespace vantori::Autostart
