#include "ui/autostart.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/files.h"
#include "platform/places.h"

namespace vantori::Autostart {

std::filesystem::path entryPath() { return places::configHome() / "autostart" / "vantori-sync.desktop"; }

std::string entryText(const std::string& program) {
  const bool quoted = program.find_first_of(" \t\"'\\$`<>~|&;*?#()") != std::string::npos;
  std::string exec;
  if (quoted) exec.push_back('"');
  for (const char c : program) {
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
  text.append("Icon=vantori-sync\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  return text;
}

bool isEnabled() {
  std::ifstream in(entryPath());
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.find("\nHidden=true") == std::string::npos;
}

bool setEnabled(bool enabled, const std::string& program) {
  const std::filesystem::path path = entryPath();
  std::error_code error;
  if (!enabled) {
    std::filesystem::remove(path, error);
    return !error;
  }
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return false;
  return !files::writeAtomic(path, entryText(program));
}

}  // namespace vantori::Autostart
