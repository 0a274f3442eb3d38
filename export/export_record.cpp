/*
 * Writes message rows as JSON lines by appending straight to a string. A record's texts are
 * checked for valid UTF-8 before its first byte is appended, which is why a failed check leaves
 * the output as it was. appendRecord checks everything for each record, while ChatRecords checks
 * the chat's texts in its constructor and a sender when it is first cached; both then meet in
 * appendChecked, which checks the row's own texts and writes the line. recordLine is the one-off
 * route through appendRecord.
 */
#include "export/export_record.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "export/iso_date.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace vantori::Exporter {
namespace {

// The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
// to_chars writes no terminator; `result.ptr` marks the end.
void appendInteger(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendEscaped(std::string& out, std::string_view s);

// Row 7 of chat `a` becomes "mac:a:7". A record's own id and its reaction and reply targets all
// come through here, so a reference matches the id of the record it points to.
void appendRecordID(std::string& out, std::string_view chatGuid, std::int64_t rowID) {
  out.append("\"mac:");
  appendEscaped(out, chatGuid);
  out.push_back(':');
  appendInteger(out, rowID);
  out.push_back('"');
}

void requireValid(std::string_view s) {
  if (!utf8::isValid(s)) throw std::invalid_argument("A record holds text that is not valid UTF-8.");
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Plain characters are passed over and copied as one run when an escape or the end comes:
    // `a"b` gives `a`, the escape, then `b` from `start` = 2. The unsigned cast keeps bytes from
    // 0x80 up from looking like control characters.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped(out, s);
  out.push_back('"');
}

std::string senderName(const MessageRow& row, std::string_view identifier, const ContactNames& names) {
  if (row.fromMe) return "Me";
  return names.name(row.handle ? std::string_view(*row.handle) : identifier);
}

namespace {

// appendRecord once the chat's guid, title and the sender are known to be valid UTF-8.
void appendChecked(std::string& out, std::string_view chatGuid, std::string_view title, std::string_view sender,
                   const MessageRow& row) {
  requireValid(row.text);
  for (const auto* optional : {&row.recordKind, &row.reactionKind, &row.senderID}) {
    if (*optional) requireValid(**optional);
  }

  // Keys are placed by hand in ascending order, so a new one belongs at its sorted position. An
  // empty optional drops its key; none is written as null.
  out.append("{\"attachmentCount\":");
  appendInteger(out, row.attachmentCount);
  out.append(",\"body\":");
  appendJsonString(out, row.text);
  out.append(",\"conversationID\":");
  appendJsonString(out, chatGuid);
  out.append(",\"conversationName\":");
  appendJsonString(out, title);
  out.append(",\"date\":\"");
  isodate::appendWithMilliseconds(out, row.date);
  out.append("\",\"id\":");
  appendRecordID(out, chatGuid, row.rowID);
  out.append(row.fromMe ? ",\"isOutgoing\":true" : ",\"isOutgoing\":false");
  if (row.photoCount) {
    out.append(",\"photoCount\":");
    appendInteger(out, *row.photoCount);
  }
  if (row.reactionKind) {
    out.append(",\"reactionKind\":");
    appendJsonString(out, *row.reactionKind);
  }
  if (row.reactionTargetRowID) {
    out.append(",\"reactionTargetID\":");
    appendRecordID(out, chatGuid, *row.reactionTargetRowID);
  }
  if (row.recordKind) {
    out.append(",\"recordKind\":");
    appendJsonString(out, *row.recordKind);
  }
  if (row.replyToRowID) {
    out.append(",\"replyToID\":");
    appendRecordID(out, chatGuid, *row.replyToRowID);
  }
  out.append(",\"sender\":");
  appendJsonString(out, sender);
  if (row.senderID) {
    out.append(",\"senderID\":");
    appendJsonString(out, *row.senderID);
  }
  // Blank text is still written as `body`; this flag only marks it.
  out.append(text::isBlank(row.text) ? ",\"textUnavailable\":true}\n" : ",\"textUnavailable\":false}\n");
}

}  // namespace

void appendRecord(std::string& out, std::string_view chatGuid, std::string_view title, std::string_view sender,
                  const MessageRow& row) {
  requireValid(chatGuid);
  requireValid(title);
  requireValid(sender);
  appendChecked(out, chatGuid, title, sender, row);
}

ChatRecords::ChatRecords(std::string_view chatGuid, std::string_view title, std::string_view identifier,
                         const ContactNames& names)
    : chatGuid_(chatGuid), title_(title), identifier_(identifier), names_(names) {
  // The texts are checked as copied, but `names_` is a reference, so the contact names must
  // outlive this object.
  requireValid(chatGuid_);
  requireValid(title_);
}

const std::string& ChatRecords::sender(const MessageRow& row) {
  static const std::string kMe = "Me";
  if (row.fromMe) return kMe;
  const std::string& handle = row.handle ? *row.handle : identifier_;
  auto found = senders_.find(handle);
  if (found == senders_.end()) {
    std::string name = senderName(row, identifier_, names_);
    // Checked before it is stored, so an invalid name throws each time instead of being cached.
    // References into the map survive later insertions, which keeps the returned one valid.
    requireValid(name);
    found = senders_.emplace(handle, std::move(name)).first;
  }
  return found->second;
}

void ChatRecords::append(std::string& out, const MessageRow& row) { appendChecked(out, chatGuid_, title_, sender(row), row); }

std::string recordLine(std::string_view chatGuid, std::string_view title, std::string_view identifier,
                       const MessageRow& row, const ContactNames& names) {
  std::string out;
  appendRecord(out, chatGuid, title, senderName(row, identifier, names), row);
  // A record that did not throw ends in its line feed, so this drops just that character.
  out.pop_back();
  return out;
}

}  // namespace vantori::Exporter
