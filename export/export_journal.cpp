#include "export/export_journal.h"

#include <nlohmann/json.hpp>

namespace vantori {
namespace {

using nlohmann::json;

template <typename T>
bool read(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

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
    if (entry.contains("temporary")) {
      std::string temporary;
      if (!read(entry, "temporary", temporary)) return std::nullopt;
      file.temporary = std::move(temporary);
    } else if (!read(entry, "device", file.identity.device) || !read(entry, "inode", file.identity.inode) ||
               !read(entry, "sizeBefore", file.sizeBefore)) {
      return std::nullopt;
    }
    journal.files.push_back(std::move(file));
  }
  return journal;
}

}  // namespace vantori
