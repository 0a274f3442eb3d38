#pragma once

#include <set>
#include <string>

namespace vantori::sql {

// The probe that tells a readable Messages database from a refused one.
inline constexpr const char* kProbe = "SELECT 1 FROM message LIMIT 1";

// Every membership row with its handle id, for all chats at once.
inline constexpr const char* kMembers =
    "SELECT j.chat_id, h.id FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id";

// Every chat that has messages, with its newest message date and message count.
inline constexpr const char* kChats =
    "SELECT c.ROWID, c.guid, COALESCE(c.display_name, ''), c.chat_identifier, c.style,\n"
    "       MAX(m.date), COUNT(m.ROWID)\n"
    "FROM chat c\n"
    "JOIN chat_message_join j ON j.chat_id = c.ROWID\n"
    "JOIN message m ON m.ROWID = j.message_id\n"
    "GROUP BY c.ROWID\n"
    "ORDER BY MAX(m.date) DESC";

// The chat table's own columns, as the chat list reads them.
inline constexpr const char* kChatTable =
    "SELECT c.ROWID, c.guid, COALESCE(c.display_name, ''), c.chat_identifier, c.style FROM chat c";

// Newest message date and message count of one chat (parameter 1), as the chat list counts them.
inline constexpr const char* kChatTotals =
    "SELECT MAX(m.date), COUNT(m.ROWID) FROM chat_message_join j JOIN message m ON m.ROWID = j.message_id "
    "WHERE j.chat_id = ?";

// Guid and row id of every message of one chat (parameter 1).
inline constexpr const char* kGuids =
    "SELECT m.guid, m.ROWID FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
    "WHERE j.chat_id = ?";

// Number of image attachments, or NULL when some attachment has no usable MIME type or a flagged
// message has no attachment rows.
inline constexpr const char* kPhotoCount =
    "CASE WHEN EXISTS (SELECT 1 FROM message_attachment_join ma LEFT JOIN attachment a ON a.ROWID = "
    "ma.attachment_id\n"
    "                  WHERE ma.message_id = m.ROWID AND (a.mime_type IS NULL OR TRIM(a.mime_type) = ''))\n"
    "          OR (m.cache_has_attachments != 0 AND NOT EXISTS (SELECT 1 FROM message_attachment_join ma "
    "WHERE ma.message_id = m.ROWID))\n"
    "     THEN NULL ELSE (SELECT COUNT(*) FROM message_attachment_join ma JOIN attachment a ON a.ROWID = "
    "ma.attachment_id\n"
    "                     WHERE ma.message_id = m.ROWID AND a.mime_type LIKE 'image/%') END";

// The positions of the message query's twelve columns.
namespace column {
enum : int {
  kRowID = 0,
  kDate,
  kIsFromMe,
  kHandle,
  kText,
  kAttributedBody,
  kHasAttachments,
  kAssociatedType,
  kAssociatedGuid,
  kThreadOriginatorGuid,
  kItemType,
  kPhotoCount,
};
}  // namespace column

// The message query for the given table columns: rows of chat ?1 after row ?2, by date then row id,
// with NULL in place of every missing optional column so that the twelve positions always hold.
std::string messageQuery(const std::set<std::string>& messageColumns,
                         const std::set<std::string>& attachmentColumns,
                         const std::set<std::string>& joinColumns);

}  // namespace vantori::sql
