// Export runs of separate processes on the same state and folder: they take turns, so the files
// end up as one clean export would leave them; and a phone asking while a run has appended but
// not yet saved its state is served only what the saved state counts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/export_state.h"
#include "platform/crypto.h"
#include "sample/messages_db_builder.h"
#include "storage/pairing_store.h"
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_home.h"
#include "sample/messages_db_builder.h"
#include "export/export_store.h"
#include "storage/paths.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dates count up from here by one per message across both chats, because add() adds its running
// counter: the big chat's first message gets 700'000'000 and the small chat's first 700'020'000.
constexpr std::int64_t kDate = 700'000'000;

// Two chats, one of them large enough that a run takes a while.
struct Chats {
  // add() writes handleID 1 instead of the id that addHandle() returns, so ada has to stay the
  // first handle put into the new database.
  explicit Chats(const testing::FixtureHome& home) : builder(home.messagesDB()) {
    const auto ada = builder.addHandle("ada@example.com");
    big = builder.addChat({.displayName = "Big Chat", .identifier = "chat-big", .style = 43});
    small = builder.addChat({.identifier = "ada@example.com", .style = 45});
    builder.join(big, ada);
    builder.join(small, ada);
    add(big, 20'000);
    add(small, 5);
  }

  void add(std::int64_t chat, int count) {
    testing::MessagesDbBuilder::Bulk bulk(builder);
    for (int i = 0; i < count; ++i, ++next) {
      // The number makes every text differ, so a message exported twice or out of order changes
      // the file's bytes; the 80 filler characters make the big chat's file heavier to write.
      builder.addMessage(chat, {.date = kDate + next, .handleID = 1,
                                .text = "message " + std::to_string(next) + " " + std::string(80, 'x')});
    }
  }

  testing::MessagesDbBuilder builder;
  std::int64_t big = 0, small = 0;
  std::int64_t next = 0;
};

std::map<std::string, std::string> filesOf(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out[entry.path().filename().string()] = testing::readFile(entry.path());
  }
  return out;
}

// One run of the export helper to its end; its SyncResult line.
std::string exportOnce(const fs::path& folder) {
  // Only the output folder is an argument; the state folder comes from the environment the helper
  // inherits. Its output is read to the end before wait(), so it is not waited on while it still
  // has something to write.
  testing::ChildProcess run({VANTORI_FAULT_EXPORT, folder.string()});
  EXPECT_EQ(run.readLine(60s), "syncing");
  const std::string result = run.readRest();
  run.wait();
  return result;
}

TEST(OverlappingRuns, processesExportingAtOnceLeaveWhatOneCleanExportLeaves) {
  testing::FixtureHome home;
  Chats chats(home);
  const fs::path folder = home.home() / "export";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    chats.add(chats.big, 500);
    chats.add(chats.small, 2);
    std::vector<std::unique_ptr<testing::ChildProcess>> runs;
    // All three are started before any output is read, so that they overlap; reading them one
    // after another below does not put them in sequence.
    for (int i = 0; i < 3; ++i) {
      runs.push_back(std::make_unique<testing::ChildProcess>(std::vector<std::string>{VANTORI_FAULT_EXPORT, folder.string()}));
    }
    std::int64_t added = 0;
    for (auto& run : runs) {
      EXPECT_EQ(run->readLine(60s), "syncing");
      const auto result = nlohmann::json::parse(run->readRest());
      EXPECT_EQ(result["errors"], nlohmann::json::array());
      added += result["added"].get<std::int64_t>();
      run->wait();
    }
    // What all runs added together is what was new: nothing went out twice.
    EXPECT_EQ(added, round == 0 ? chats.next : 502);
  }

  // A support folder of its own gives the clean run no earlier state, so it exports all 21'511
  // messages afresh. The variable must be set before the helper starts.
  setenv("VANTORI_SYNC_HOME", (home.home() / "clean-support").c_str(), 1);
  exportOnce(home.home() / "clean-export");
  unsetenv("VANTORI_SYNC_HOME");
  const auto files = filesOf(folder);
  const auto clean = filesOf(home.home() / "clean-export");
  ASSERT_EQ(files.size(), clean.size());
  for (const auto& [name, bytes] : clean) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(files.contains(name));
    EXPECT_TRUE(files.at(name) == bytes);
  }
}

// The paired phone's view of one export file: its manifest entry and the whole file fetched
// chunk by chunk, over loopback.
struct PhoneView {
  std::int64_t size = -1;
  std::string epoch;
  std::string bytes;
};

PhoneView askAsPhone(std::uint16_t port, const Pairing& pairing, const std::string& fileName) {
  PhoneView view;
  const std::string authorization = "Authorization: Bearer " + pairing.token + "\r\n";
  const auto manifest = testing::ask(port, "GET /v1/manifest HTTP/1.1\r\n" + authorization + "\r\n");
  if (!manifest || manifest->status != 200) return view;
  const auto opened = crypto::open(manifest->body, pairing.key, "/v1/manifest");
  if (!opened) return view;
  const auto parsed = nlohmann::json::parse(opened->begin(), opened->end());
  for (const auto& item : parsed["chats"]) {
    if (item["file"] != fileName) continue;
    view.size = item["size"].get<std::int64_t>();
    view.epoch = item["epoch"].get<std::string>();
  }
  std::string encoded;
  for (const char c : fileName) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
      encoded += c;
    } else {
      // Room for the percent sign, two hex digits and the closing null; a space becomes %20. The
      // cast keeps a byte above 127 from turning negative and printing more digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  for (;;) {
    // The bytes received so far are the next offset, so no chunk size has to be known. At the end
    // of the file a 200 with empty content ends the loop; an error ends it too.
    const std::string target = "/v1/files/" + encoded + "?offset=" + std::to_string(view.bytes.size());
    const auto chunk = testing::ask(port, "GET " + target + " HTTP/1.1\r\n" + authorization + "\r\n");
    if (!chunk || chunk->status != 200) break;
    EXPECT_EQ(chunk->headers.at("x-file-size"), std::to_string(view.size));
    const auto plain = crypto::open(chunk->body, pairing.key, target);
    if (!plain || plain->empty()) break;
    view.bytes.append(plain->begin(), plain->end());
  }
  return view;
}

TEST(OverlappingRuns, aPhoneIsServedOnlyWhatTheSavedStateCounts) {
  testing::FixtureHome home;
  Chats chats(home);
  const fs::path folder = home.home() / "export";
  exportOnce(folder);
  const auto state = ExportStore(testing::supportFolder()).loadState();
  ASSERT_EQ(state.chats.size(), 2u);
  std::string guid, fileName;
  for (const auto& [id, entry] : state.chats) {
    if (entry.title == "Big Chat") guid = id, fileName = entry.fileName;
  }
  const std::string committed = testing::readFile(folder / fileName);
  testing::ListeningServer listening({guid}, folder);
  ASSERT_NE(listening.port, 0);
  const auto pairing = PairingStore(testing::supportFolder()).load();
  ASSERT_TRUE(pairing.has_value());
  const PhoneView before = askAsPhone(listening.port, *pairing, fileName);
  EXPECT_EQ(before.size, static_cast<std::int64_t>(committed.size()));
  EXPECT_TRUE(before.bytes == committed);

  // A run that has appended to the file and stops before it saves its state.
  chats.add(chats.big, 300);
  // Set only while the helper is being started, so that this run alone stops at the stage.
  setenv("VANTORI_FAULT_STOP_AT", "FilesWritten", 1);
  testing::ChildProcess run({VANTORI_FAULT_EXPORT, folder.string()});
  unsetenv("VANTORI_FAULT_STOP_AT");
  EXPECT_EQ(run.readLine(60s), "syncing");
  // This line tells that the run has paused, so the file size and the phone's requests below do
  // not race with its writes.
  ASSERT_EQ(run.readLine(60s), "stage FilesWritten");
  // Without real growth here, the checks that follow would pass for nothing.
  ASSERT_GT(fs::file_size(folder / fileName), committed.size());

  const PhoneView during = askAsPhone(listening.port, *pairing, fileName);
  EXPECT_EQ(during.size, before.size);
  EXPECT_EQ(during.epoch, before.epoch);
  EXPECT_TRUE(during.bytes == committed) << "served " << during.bytes.size() << " bytes of " << committed.size();

  // Closing its input lets the paused run go on, save its state and print its result.
  run.closeInput();
  EXPECT_EQ(nlohmann::json::parse(run.readRest())["added"], 300);
  run.wait();
  const PhoneView after = askAsPhone(listening.port, *pairing, fileName);
  // An unchanged epoch, with the old bytes as a prefix, shows that the file was extended and not
  // rewritten, so a phone can go on from the offset it had.
  EXPECT_EQ(after.epoch, before.epoch);
  EXPECT_TRUE(after.bytes == testing::readFile(folder / fileName));
  EXPECT_GT(after.size, before.size);
  EXPECT_TRUE(after.bytes.starts_with(committed));
}

}  // namespace
}  // namespace vantori
