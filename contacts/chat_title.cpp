/*
 * Chooses the text that names a chat, falling back from its own name to its members' names.
 */
#include "contacts/chat_title.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vantori::Exporter {

std::string title(const ChatInfo& chat, const ContactNames& names) {
  if (!chat.displayName.empty()) return chat.displayName;
  constexpr std::size_t kShown = 3;
  const std::vector<std::string> identifierOnly{chat.identifier};
  // A chat without members is titled by its identifier, looked up like a member.
  const std::vector<std::string>& list = chat.members.empty() ? identifierOnly : chat.members;
  std::string result;
  for (std::size_t i = 0; i < std::min(list.size(), kShown); ++i) {
    if (i > 0) result += ", ";
    result += names.name(list[i]);
  }
  // Five members show three names, then " +2".
  if (list.size() > kShown) result += " +" + std::to_string(list.size() - kShown);
  return result;
}

}  // namespace vantori::Exporter
