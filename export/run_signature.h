#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace vantori {

// A file as a run found or left it: device, inode, size and modification time in nanoseconds;
// all zero and `exists` false when it is missing.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (symbolic links followed). Never fails.
FileStamp stampOf(const std::filesystem::path& path);

// Everything an export run reads (the Messages database and its "-wal", every *.vcf file of the
// address book, the selection and the folder) and the files it leaves (the state file and each
// selected chat's export file). Equal signatures mean that a run would find nothing to do.
struct RunSignature {
  std::string database;
  FileStamp databaseFile;
  FileStamp walFile;
  std::map<std::string, FileStamp> addressBook;  // by path
  std::set<std::string> selected;
  std::string folder;
  FileStamp stateFile;
  std::map<std::string, std::string> exportNames;  // by chat guid, as the state file names them
  std::map<std::string, FileStamp> exportFiles;    // by chat guid; a chat without an entry has none

  bool operator==(const RunSignature&) const = default;
};

// The signature of a run now: `database` the Messages database, `contacts` the address book's
// folder, `stateFile` the export state whose entries name the selected chats' files in `folder`.
// The state file is read only when it differs from the one `previous` saw. Blocking file reads;
// never fails.
RunSignature runSignature(const std::filesystem::path& database, const std::filesystem::path& contacts,
                          const std::set<std::string>& selected, const std::filesystem::path& folder,
                          const std::filesystem::path& stateFile, const RunSignature* previous = nullptr);

// What a run saw and what it left: the inputs of `before` (taken as it started) with the files of
// `after` (taken when it ended), so that a change made while it ran still shows at the next check.
RunSignature ranFrom(const RunSignature& before, const RunSignature& after);

}  // namespace vantori
