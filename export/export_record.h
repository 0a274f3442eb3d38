#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "contacts/contact_names.h"
#include "db/message_row.h"

namespace vantori::Exporter {

// The "sender" of a record: "Me" for the user's own rows, else the contact name (or the handle
// itself) of the row's handle, or of the chat's identifier when the row has none. Pure.
std::string senderName(const MessageRow& row, std::string_view identifier, const ContactNames& names);

// Appends one record of `row` as compact JSON with keys in ascending order, and one line feed,
// to `out`; `sender` as senderName gives it. Throws std::invalid_argument when a text is not
// valid UTF-8 (`out` then keeps what it held before). Pure.
void appendRecord(std::string& out, std::string_view chatGuid, std::string_view title, std::string_view sender,
                  const MessageRow& row);

// The records of one chat: its guid and title are checked once, and each distinct sender once,
// instead of once per record. One thread.
class ChatRecords {
 public:
  // Throws std::invalid_argument when `chatGuid` or `title` is not valid UTF-8.
  ChatRecords(std::string_view chatGuid, std::string_view title, std::string_view identifier,
              const ContactNames& names);

  // Appends what appendRecord appends for `row`, its sender as senderName gives it; throws as
  // appendRecord (`out` then keeps what it held before).
  void append(std::string& out, const MessageRow& row);

 private:
  const std::string& sender(const MessageRow& row);

  std::string chatGuid_;
  std::string title_;
  std::string identifier_;
  const ContactNames& names_;
  std::unordered_map<std::string, std::string> senders_;  // by handle, each checked once
};

// The record line of `row` in the chat, without its line feed; throws as appendRecord. Pure.
std::string recordLine(std::string_view chatGuid, std::string_view title, std::string_view identifier,
                       const MessageRow& row, const ContactNames& names);

// `s` as a JSON string with its quotes: only '"', '\\' and control characters are escaped
// ("/" and non-ASCII stay as they are). Pure; expects valid UTF-8.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace vantori::Exporter
