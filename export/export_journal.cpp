/*
 * Turns an export journal into JSON and back, and judges whether a decoded one could have come
 * from a run. Each file entry takes one of two forms: with a `temporary` it carries that name,
 * without one it carries the identity and sizes of an append in place. encodeJournal and
 * decodeJournal must agree on the keys of both forms, since a missing or mistyped required key
 * refuses the whole journal. decodeJournal checks only form and number ranges; the rules on paths,
 * names and sizes are journalProblem's, a separate call on the decoded value.
 */
#include "export/export_journal.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "export/exporter.h"

namespace vantori {
namespace {

using nlohmann::json;

// Reads `key` of `object` into `out`, which must hold the value exactly: a number beyond the
// range of `T` (2^64 - 1 for a signed size) is a failure, never a wrapped value.
template <typename T>
bool read(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) return false;
    out = it->get<T>();
  } else {
    // The parser stores a whole number without a minus sign as unsigned, so both kinds must be let
    // in here; a float such as 5.0 is refused.
    if (!it->is_number_integer()) return false;
    // Only the unsigned kind can exceed a signed maximum: 9223372036854775808 fits std::uint64_t
    // but would turn negative in a std::int64_t.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
    out = it->get<T>();
  }
  return true;
}

bool isNameCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Scans in order, so the first of two entries with one name wins. The pointer goes into `files`
// and dangles once that vector reallocates or the journal is gone.
const JournalFile* ExportJournal::find(std::string_view fileName) const {
  for (const JournalFile& file : files) {
    if (file.fileName == fileName) return &file;
  }
  return nullptr;
}

std::string encodeJournal(const ExportJournal& journal) {
  json files = json::array();
  for (const JournalFile& file : journal.files) {
    json entry = {{"guid", file.guid},
                  {"fileName", file.fileName},
                  {"lastRowIDBefore", file.lastRowIDBefore},
                  {"lastRowIDAfter", file.lastRowIDAfter},
                  {"epochAfter", file.epochAfter}};
    if (file.temporary) {
      entry["temporary"] = *file.temporary;
    } else {
      entry["device"] = file.identity.device;
      entry["inode"] = file.identity.inode;
      entry["sizeBefore"] = file.sizeBefore;
      // An unset size is left out rather than written as null, which decodeJournal would refuse as
      // a wrong type.
      if (file.sizeAfter) entry["sizeAfter"] = *file.sizeAfter;
    }
    files.push_back(std::move(entry));
  }
  const json document = {{"folder", journal.folder},
                         {"folderDevice", journal.folderIdentity.device},
                         {"folderInode", journal.folderIdentity.inode},
                         {"files", std::move(files)}};
  // Names and guids that are not valid UTF-8 are written replaced: the journal only needs to
  // find its way back to files the run itself named, which come from valid texts.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<ExportJournal> decodeJournal(std::string_view text) {
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  ExportJournal journal;
  if (!read(document, "folder", journal.folder) || !read(document, "folderDevice", journal.folderIdentity.device) ||
      !read(document, "folderInode", journal.folderIdentity.inode)) {
    return std::nullopt;
  }
  const auto files = document.find("files");
  if (files == document.end() || !files->is_array()) return std::nullopt;
  for (const json& entry : *files) {
    if (!entry.is_object()) return std::nullopt;
    JournalFile file;
    if (!read(entry, "guid", file.guid) || !read(entry, "fileName", file.fileName) ||
        !read(entry, "lastRowIDBefore", file.lastRowIDBefore) || !read(entry, "lastRowIDAfter", file.lastRowIDAfter) ||
        !read(entry, "epochAfter", file.epochAfter)) {
      return std::nullopt;
    }
    // The key's presence picks the form, so a null `temporary` fails the read instead of falling
    // back to an append.
    if (entry.contains("temporary")) {
      std::string temporary;
      if (!read(entry, "temporary", temporary)) return std::nullopt;
      file.temporary = std::move(temporary);
    } else {
      if (!read(entry, "device", file.identity.device) || !read(entry, "inode", file.identity.inode) ||
          !read(entry, "sizeBefore", file.sizeBefore)) {
        return std::nullopt;
      }
      if (entry.contains("sizeAfter")) {
        std::int64_t sizeAfter = 0;
        if (!read(entry, "sizeAfter", sizeAfter)) return std::nullopt;
        file.sizeAfter = sizeAfter;
      }
    }
    journal.files.push_back(std::move(file));
  }
  return journal;
}

std::optional<std::string> journalProblem(const ExportJournal& journal) {
  if (journal.folder.empty() || journal.folder.front() != '/') {
    return "names the folder " + quotedName(journal.folder) + ", which is not an absolute path";
  }
  for (const JournalFile& file : journal.files) {
    if (!Exporter::isPlainFileName(file.fileName)) {
      return "names " + quotedName(file.fileName) + ", which is not a plain file name";
    }
    if (file.temporary && !isTemporaryName(*file.temporary)) {
      return "names the temporary " + quotedName(*file.temporary) + ", which is not one the exporter makes";
    }
    // An append may add nothing but not shrink: 100 before and 100 after passes, 100 and 40 is
    // reported. An entry with a temporary skips this test.
    if (!file.temporary && (file.sizeBefore < 0 || (file.sizeAfter && *file.sizeAfter < file.sizeBefore))) {
      return "holds a size out of range for " + quotedName(file.fileName);
    }
  }
  return std::nullopt;
}

bool isTemporaryName(std::string_view name) {
  static constexpr std::string_view kPrefix = ".vantori-", kSuffix = ".tmp";
  constexpr std::size_t kRandom = 12;
  // The exact length, 9 + 12 + 4 = 25, keeps prefix and suffix from overlapping and leaves
  // precisely 12 characters for the loop below.
  if (name.size() != kPrefix.size() + kRandom + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  for (const char c : name.substr(kPrefix.size(), kRandom)) {
    if (!isNameCharacter(c)) return false;
  }
  return true;
}

std::string quotedName(std::string_view text) {
  // Bytes that are not valid UTF-8 come out as replacement characters; the default handler would
  // throw while a message is being built.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vantori
