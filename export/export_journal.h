#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace vantori {

// One export file that a run is changing, with what undoes or completes the change.
struct JournalFile {
  std::string guid;      // the chat's state entry
  std::string fileName;  // the export file in the output folder
  // Appended in place: the file and its size before the append.
  files::Identity identity;
  std::int64_t sizeBefore = 0;
  // ... and its size once the append is whole (absent in journals of older versions).
  std::optional<std::int64_t> sizeAfter;
  // Written afresh: the temporary that becomes the file once the state names it.
  std::optional<std::string> temporary;
  // The chat's state entry before and after the change; the state shows "after" once saved.
  std::int64_t lastRowIDBefore = 0;
  std::int64_t lastRowIDAfter = 0;
  std::string epochAfter;

  bool operator==(const JournalFile&) const = default;
};

// What an export run is about to change in its output folder, written before the first change
// and removed once the state is saved: what a killed run leaves behind to be undone.
struct ExportJournal {
  std::string folder;  // the output folder's absolute path
  files::Identity folderIdentity;
  std::vector<JournalFile> files;

  bool operator==(const ExportJournal&) const = default;

  // The file named `fileName`, if the journal names it.
  const JournalFile* find(std::string_view fileName) const;
};

// Compact JSON of `journal`. Pure.
std::string encodeJournal(const ExportJournal& journal);

// The journal in `json`; nothing when it is malformed or a number is out of its type's range
// (a size that would wrap). Pure.
std::optional<ExportJournal> decodeJournal(std::string_view json);

// What makes `journal` one that no run writes, as a phrase ("names \"../x\", which is not a plain
// file name"): a folder that is not absolute, a file name that is not plain, a temporary not of
// the exporter's form, a negative size or one that shrinks. Nothing when it passes. Pure.
std::optional<std::string> journalProblem(const ExportJournal& journal);

// True for a name of the exporter's temporary form: ".vantori-", 12 of a-z and 0-9, ".tmp". Pure.
bool isTemporaryName(std::string_view name);

// `text` as a JSON string literal (quoted, control characters escaped), for messages. Pure.
std::string quotedName(std::string_view text);

}  // namespace vantori
