/*
 * Builds the message query to fit the columns a database really has. Each optional column becomes
 * either its qualified name or a literal NULL, so the result positions stay fixed.
 */
#include "db/message_query.h"

namespace vantori::sql {

std::string messageQuery(const std::set<std::string>& messageColumns,
                         const std::set<std::string>& attachmentColumns,
                         const std::set<std::string>& joinColumns) {
  const auto term = [&](const char* column) {
    return messageColumns.contains(column) ? std::string("m.") + column : std::string("NULL");
  };
  // The photo subqueries name these three columns, and the whole statement would fail to prepare
  // if one were absent.
  const bool photos = attachmentColumns.contains("mime_type") && joinColumns.contains("message_id") &&
                      joinColumns.contains("attachment_id");
  std::string query =
      "SELECT m.ROWID, m.date, m.is_from_me, h.id, m.text, m.attributedBody, m.cache_has_attachments,\n"
      "       ";
  query += term("associated_message_type");
  query += ", ";
  query += term("associated_message_guid");
  query += ", ";
  query += term("thread_originator_guid");
  query += ",\n       ";
  query += term("item_type");
  query += ", ";
  query += photos ? kPhotoCount : "NULL";
  // Parameters bind in order of appearance, chat first; the row id settles the order of equal
  // dates.
  query +=
      "\nFROM message m\n"
      "JOIN chat_message_join j ON j.message_id = m.ROWID\n"
      "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
      "WHERE j.chat_id = ? AND m.ROWID > ?\n"
      "ORDER BY m.date, m.ROWID";
  return query;
}

}  // namespace vantori::sql
