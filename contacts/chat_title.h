#pragma once

#include <string>

#include "contacts/contact_names.h"
#include "db/chat_info.h"

namespace vantori::Exporter {

// The chat's display name, else up to three member names joined by ", " and " +N" for the rest.
std::string title(const ChatInfo& chat, const ContactNames& names);

}  // namespace vantori::Exporter
