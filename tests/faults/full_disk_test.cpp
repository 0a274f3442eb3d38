// A disk that fills up during an export run, staged with a file size limit in a child process:
// the chat's failure is reported, its file and state entry stay as they were, and the next run
// with room completes with every message exactly once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "sample/messages_db_builder.h"
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_home.h"
#include "sample/messages_db_builder.h"
#include "export/export_store.h"
#include "storage/paths.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDate = 700'000'000;  // seconds after the reference instant

// A book club group and a one-to-one chat, with a first export run done.
struct Club {
  explicit Club(const testing::FixtureHome& home) : builder(home.messagesDB()), folder(home.home() / "export") {
    const auto ada = builder.addHandle("ada@example.com");
    club = builder.addChat({.displayName = "Book Club", .identifier = "chat-club", .style = 43});
    ada_ = builder.addChat({.identifier = "ada@example.com", .style = 45});
    builder.join(club, ada);
    builder.join(ada_, ada);
    add(club, 3);
    add(ada_, 2);
  }

  void add(std::int64_t chat, int count) {
    testing::MessagesDbBuilder::Bulk bulk(builder);
    for (int i = 0; i < count; ++i) {
      builder.addMessage(chat, {.date = kDate + next, .handleID = 1,
                                .text = "message " + std::to_string(next) + " " + std::string(150, 'x')});
      ++next;
    }
  }

  SyncResult run() const { return Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), MessagesDB(testing::messagesPath()).chats(), ContactNames{}, folder); }

  // The same run in a child process whose files may not grow beyond `limit` bytes.
  std::string runWithFileSizeLimit(std::uintmax_t limit) const {
    return testing::inChild([this, limit] {
      // The limit's signal would end the process; ignored, the write fails with EFBIG instead.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit bound{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) return std::string("setrlimit failed");
      return testing::joined(run());
    });
  }

  fs::path file(const std::string& guid) const { return folder / ExportStore(testing::supportFolder()).loadState().chats.at(guid).fileName; }
  std::string guid(std::int64_t chat) const {
    for (const auto& info : MessagesDB(testing::messagesPath()).chats()) {
      if (info.id == chat) return info.guid;
    }
    return {};
  }

  testing::MessagesDbBuilder builder;
  fs::path folder;
  std::int64_t club = 0, ada_ = 0;
  std::int64_t next = 0;
};

// Every record of the chat exactly once, and nothing else.
void expectEveryMessageOnce(const fs::path& file, const std::set<std::string>& ids) {
  const testing::LinesCheck check = testing::checkLines(file);
  EXPECT_TRUE(check.endsWithLineFeed);
  EXPECT_TRUE(check.badLines.empty());
  std::vector<std::string> sorted = check.ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, std::vector<std::string>(ids.begin(), ids.end()));
}

TEST(FullDisk, appendThatDoesNotFitIsReportedUndoneAndRedoneByTheNextRun) {
  testing::FixtureHome home;
  Club club(home);
  ASSERT_EQ(club.run(), (SyncResult{5, 2, {}}));
  const std::string clubGuid = club.guid(club.club);
  const std::string adaGuid = club.guid(club.ada_);
  const fs::path clubFile = club.file(clubGuid);
  const std::string clubBefore = testing::readFile(clubFile);
  const ChatState entryBefore = ExportStore(testing::supportFolder()).loadState().chats.at(clubGuid);

  // Far more than fits for the club; one small message for Ada, whose file stays under the limit.
  club.add(club.club, 400);
  club.add(club.ada_, 1);
  const std::uintmax_t limit = clubBefore.size() + 4096;
  ASSERT_LT(fs::file_size(club.file(adaGuid)) + 1024, limit);

  EXPECT_EQ(club.runWithFileSizeLimit(limit), "1/1|Book Club: File too large");
  EXPECT_EQ(testing::readFile(clubFile), clubBefore);
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState().chats.at(clubGuid), entryBefore);
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState().chats.at(adaGuid).messages, 3);
  EXPECT_EQ(testing::hiddenEntries(club.folder), std::vector<std::string>{});

  EXPECT_EQ(club.run(), (SyncResult{400, 1, {}}));
  const auto ids = testing::recordIDsInDatabase(club.builder.file());
  expectEveryMessageOnce(clubFile, ids.at(clubGuid));
  expectEveryMessageOnce(club.file(adaGuid), ids.at(adaGuid));
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState().chats.at(clubGuid).messages, 403);
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState().chats.at(clubGuid).epoch, entryBefore.epoch);
}

TEST(FullDisk, firstExportThatDoesNotFitLeavesNoFileAndNoEntry) {
  testing::FixtureHome home;
  Club club(home);
  club.add(club.club, 400);

  // Room for Ada's small file, not for the club's.
  EXPECT_EQ(club.runWithFileSizeLimit(8192), "2/1|Book Club: File too large");
  const ExportState state = ExportStore(testing::supportFolder()).loadState();
  EXPECT_FALSE(state.chats.contains(club.guid(club.club)));
  EXPECT_TRUE(state.chats.contains(club.guid(club.ada_)));
  EXPECT_EQ(testing::hiddenEntries(club.folder), std::vector<std::string>{});
  for (const auto& entry : fs::directory_iterator(club.folder)) {
    EXPECT_EQ(entry.path().filename().string().find("Book Club"), std::string::npos) << entry.path();
  }

  EXPECT_EQ(club.run(), (SyncResult{403, 1, {}}));
  const auto ids = testing::recordIDsInDatabase(club.builder.file());
  expectEveryMessageOnce(club.file(club.guid(club.club)), ids.at(club.guid(club.club)));
}

}  // namespace
}  // namespace vantori
