/*
 * Writes MessageRow and ChatInfo values as one line of named fields, with "none" for an empty
 * optional. GoogleTest finds PrintTo by argument-dependent lookup, so the overloads must stay in
 * the namespace of the types they print and be included wherever such values are compared.
 */
#pragma once

#include <ostream>
#include <string>

#include "db/chat_info.h"
#include "db/message_row.h"

// Readable failure output for the reader's records.
namespace vantori {

// Starts with a comma, so it can't print the first field of a record. T needs its own operator<<.
template <typename T>
void printOptional(std::ostream& out, const char* name, const std::optional<T>& value) {
  out << ", " << name << "=";
  if (value) {
    out << *value;
  } else {
    out << "none";
  }
}

inline void PrintTo(const MessageRow& row, std::ostream* out) {
  *out << "{rowID=" << row.rowID << ", date=" << std::to_string(row.date) << ", fromMe=" << row.fromMe;
  printOptional(*out, "handle", row.handle);
  *out << ", text=\"" << row.text << "\", attachmentCount=" << row.attachmentCount;
  printOptional(*out, "senderID", row.senderID);
  printOptional(*out, "photoCount", row.photoCount);
  printOptional(*out, "recordKind", row.recordKind);
  printOptional(*out, "reactionKind", row.reactionKind);
  printOptional(*out, "reactionTargetRowID", row.reactionTargetRowID);
  printOptional(*out, "replyToRowID", row.replyToRowID);
  *out << "}";
}

inline void PrintTo(const ChatInfo& chat, std::ostream* out) {
  *out << "{id=" << chat.id << ", guid=\"" << chat.guid << "\", displayName=\"" << chat.displayName
       << "\", identifier=\"" << chat.identifier << "\", isGroup=" << chat.isGroup;
  printOptional(*out, "lastDate", chat.lastDate);
  *out << ", messageCount=" << chat.messageCount << ", members=[";
  // The separator is skipped before the first member: two print as [a, b], none as [].
  for (std::size_t i = 0; i < chat.members.size(); ++i) *out << (i ? ", " : "") << chat.members[i];
  *out << "]}";
}

}  // namespace vantori
