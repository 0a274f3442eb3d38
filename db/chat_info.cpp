/*
 * Hashes a chat by folding its fields one after another into a running seed, so chats can key
 * unordered containers.
 */
#include "db/chat_info.h"

namespace {

// The shifts of the old seed make the result depend on order, so the same members listed
// differently generally hash differently.
void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t std::hash<vantori::ChatInfo>::operator()(const vantori::ChatInfo& chat) const noexcept {
  std::size_t seed = 0;
  combine(seed, std::hash<std::int64_t>{}(chat.id));
  combine(seed, std::hash<std::string>{}(chat.guid));
  combine(seed, std::hash<std::string>{}(chat.displayName));
  combine(seed, std::hash<std::string>{}(chat.identifier));
  combine(seed, std::hash<bool>{}(chat.isGroup));
  combine(seed, std::hash<std::optional<vantori::AbsoluteTime>>{}(chat.lastDate));
  combine(seed, std::hash<std::int64_t>{}(chat.messageCount));
  combine(seed, chat.members.size());
  for (const auto& member : chat.members) combine(seed, std::hash<std::string>{}(member));
  return seed;
}
