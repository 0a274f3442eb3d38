/*
 * Checks the saved export state at two levels: the JSON codec, decodeState and encodeState, and
 * ExportStore, which keeps that JSON in state.json under the support folder. The codec reports
 * failure by returning nothing, and loadState turns this, like a missing file, into an empty
 * ExportState. The file tests save with one ExportStore and load with another, so the data has to
 * pass through the disk. A FixtureHome comes first in each file test, before the support folder is
 * asked for.
 */
#include "export/export_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "storage/paths.h"
#include "tests/support/fixture_home.h"
#include "export/export_store.h"

namespace vantori {
namespace {

// An entry with all nine members set, given by position: last row, file name, title, messages,
// epoch, format version, folder, last row GUID, size. The JSON in the first decoding test spells
// out the same values, so change both together.
ChatState fullEntry() {
  return {42, "Ada (42) Vantori Wrapped.jsonl.txt", "Ada", 3, "0F8FAD5B-D9CB-469F-A165-70867728950E", 4,
          "/home/ada/Tolvenar", "p:0/M42", 1234};
}

TEST(ExportStateCodec, decodesEveryFieldOfAnEntry) {
  const auto state = decodeState(
      R"({"chats":{"G1":{"lastRowID":42,"fileName":"Ada (42) Vantori Wrapped.jsonl.txt","title":"Ada",)"
      R"("messages":3,"epoch":"0F8FAD5B-D9CB-469F-A165-70867728950E","formatVersion":4,)"
      R"("folder":"/home/ada/Tolvenar","lastRowGuid":"p:0/M42","size":1234}}})");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->chats.size(), 1u);
  EXPECT_EQ(state->chats.at("G1"), fullEntry());
}

// A key that is absent and a key that is null both decode to an empty optional. Only lastRowID and
// fileName are required, and a lastRowID of 0 is a valid value, not a missing one.
TEST(ExportStateCodec, optionalFieldsMayBeMissingOrNull) {
  const auto state = decodeState(
      R"({"chats":{"A":{"lastRowID":0,"fileName":"a.txt"},"B":{"lastRowID":5,"fileName":"b.txt","title":null,"epoch":null}}})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->chats.at("A"), (ChatState{0, "a.txt", {}, {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(state->chats.at("B"), (ChatState{5, "b.txt", {}, {}, {}, {}, {}, {}, {}}));
}

// Extra keys are skipped both beside "chats" and inside an entry, so a state holding more fields
// than this code knows still loads.
TEST(ExportStateCodec, unknownKeysAreIgnored) {
  const auto state =
      decodeState(R"({"version":9,"chats":{"A":{"lastRowID":1,"fileName":"a.txt","colour":"red"}}})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->chats.at("A"), (ChatState{1, "a.txt", {}, {}, {}, {}, {}, {}, {}}));
}

TEST(ExportStateCodec, anyDecodingFailureGivesNothing) {
  struct Case {
    const char* label;
    const char* json;
  };
  // Decoding is all or nothing: a wrong type in an optional field, or one bad entry among good
  // ones, discards the whole state. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. The last case needs an ordinary literal because a raw string would keep \xC3 as
  // four characters; as a byte it opens a two-byte UTF-8 sequence that the quote after it cannot
  // complete.
  const Case cases[] = {
      {"empty text", ""},
      {"malformed", R"({"chats":{)"},
      {"not an object", R"([1,2])"},
      {"no chats key", R"({"chat":{}})"},
      {"chats not an object", R"({"chats":[]})"},
      {"entry not an object", R"({"chats":{"A":3}})"},
      {"entry without fileName", R"({"chats":{"A":{"lastRowID":1}}})"},
      {"entry without lastRowID", R"({"chats":{"A":{"fileName":"a"}}})"},
      {"lastRowID as text", R"({"chats":{"A":{"lastRowID":"1","fileName":"a"}}})"},
      {"lastRowID fractional", R"({"chats":{"A":{"lastRowID":1.5,"fileName":"a"}}})"},
      {"lastRowID beyond 64 bits", R"({"chats":{"A":{"lastRowID":9223372036854775808,"fileName":"a"}}})"},
      {"fileName null", R"({"chats":{"A":{"lastRowID":1,"fileName":null}}})"},
      {"title a number", R"({"chats":{"A":{"lastRowID":1,"fileName":"a","title":5}}})"},
      {"messages as text", R"({"chats":{"A":{"lastRowID":1,"fileName":"a","messages":"3"}}})"},
      {"formatVersion as text", R"({"chats":{"A":{"lastRowID":1,"fileName":"a","formatVersion":"4"}}})"},
      {"folder a number", R"({"chats":{"A":{"lastRowID":1,"fileName":"a","folder":7}}})"},
      {"lastRowGuid a number", R"({"chats":{"A":{"lastRowID":1,"fileName":"a","lastRowGuid":7}}})"},
      {"size as text", R"({"chats":{"A":{"lastRowID":1,"fileName":"a","size":"12"}}})"},
      {"one bad entry among good ones",
       R"({"chats":{"A":{"lastRowID":1,"fileName":"a"},"B":{"lastRowID":2}}})"},
      {"invalid UTF-8", "{\"chats\":{\"\xC3\":{\"lastRowID\":1,\"fileName\":\"a\"}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(decodeState(c.json));
  }
}

TEST(ExportStateCodec, encodingLeavesOutAbsentFieldsAndRoundTrips) {
  ExportState state;
  state.chats["G1"] = fullEntry();
  state.chats["G/2"] = {7, "b.txt", {}, {}, {}, {}, {}, {}, {}};
  const auto text = encodeState(state);
  ASSERT_TRUE(text);
  const auto json = nlohmann::json::parse(*text);
  // Parsing and dumping again also sorts the keys, so equality pins their order as well as the
  // spacing. It shows too that the slash in "G/2" is written without a backslash.
  EXPECT_EQ(json.dump(), *text);  // compact: no white space between tokens
  EXPECT_EQ(json["chats"]["G/2"], nlohmann::json::parse(R"({"lastRowID":7,"fileName":"b.txt"})"));
  EXPECT_EQ(json["chats"]["G1"]["messages"], 3);
  EXPECT_EQ(decodeState(*text), state);
}

// The lone \xC3 at the end is a cut-off UTF-8 sequence. The encoder gives nothing for it instead
// of replacing the byte, which would save a file name other than the real one.
TEST(ExportStateCodec, encodingRefusesInvalidUtf8) {
  ExportState state;
  state.chats["G"] = {1, "bad \xC3", {}, {}, {}, {}, {}, {}, {}};
  EXPECT_FALSE(encodeState(state));
}

TEST(ExportStateFile, missingFileReadsAsEmpty) {
  testing::FixtureHome home;
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState(), ExportState{});
}

TEST(ExportStateFile, saveThenLoadGivesTheSameState) {
  testing::FixtureHome home;
  ExportState state;
  state.chats["G1"] = fullEntry();
  (void)ExportStore(testing::supportFolder()).saveState(state);
  EXPECT_TRUE(std::filesystem::is_regular_file(testing::supportFolder() / "state.json"));
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState(), state);
}

TEST(ExportStateFile, malformedFileReadsAsEmpty) {
  testing::FixtureHome home;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the load reads it. The entry lacks fileName, which makes the whole state undecodable.
  std::ofstream(testing::supportFolder() / "state.json") << R"({"chats":{"A":{"lastRowID":1}}})";
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState(), ExportState{});
}

TEST(ExportStateFile, saveReplacesTheFileWholeAndDropsUnknownKeys) {
  testing::FixtureHome home;
  std::ofstream(testing::supportFolder() / "state.json")
      << R"({"extra":true,"chats":{"A":{"lastRowID":1,"fileName":"a","colour":"red"}}})";
  ExportState state = ExportStore(testing::supportFolder()).loadState();
  // Without this stop, a failed load would yield an empty state and the save below would write
  // that instead.
  ASSERT_EQ(state.chats.size(), 1u);
  (void)ExportStore(testing::supportFolder()).saveState(state);
  const auto text = files::readAll(testing::supportFolder() / "state.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json::parse(R"({"chats":{"A":{"lastRowID":1,"fileName":"a"}}})"));
  // No temporary file is left beside it.
  int entries = 0;
  // The count takes in every name in the folder, so a leftover under any temporary name would
  // raise it to 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(testing::supportFolder())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ExportStateFile, failedSaveLeavesTheOldFile) {
  testing::FixtureHome home;
  // The support folder is a regular file, so nothing can be written inside it.
  const auto blocked = home.home() / "blocked";
  std::ofstream(blocked) << "not a folder";
  // Set after the fixture home is built and before supportFolder() is called, so that both the
  // save and the load below meet the blocked path. The final 1 lets it overwrite an existing
  // value.
  setenv("VANTORI_SYNC_HOME", blocked.c_str(), 1);
  ExportState state;
  state.chats["G1"] = fullEntry();
  (void)ExportStore(testing::supportFolder()).saveState(state);  // must not throw
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState(), ExportState{});
  EXPECT_EQ(files::readAll(blocked), "not a folder");
}

}  // namespace
}  // namespace vantori
