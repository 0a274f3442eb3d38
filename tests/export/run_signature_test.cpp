#include "export/run_signature.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "export/export_state.h"
#include "sample/temp_dir.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// A run's world in a fresh folder: database, address book, output folder and state file.
struct World {
  World() {
    fs::create_directories(contacts / "personal");
    fs::create_directories(folder);
    write(database, "db");
    write(contacts / "personal" / "jane.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
    write(folder / "Jane (1) Vantori Wrapped.jsonl.txt", "{}\n");
    ExportState state;
    state.chats["chat-a"].fileName = "Jane (1) Vantori Wrapped.jsonl.txt";
    state.chats["chat-b"].fileName = "../outside.txt";
    write(stateFile, *encodeState(state));
  }
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  // Sets the modification time to `seconds` exactly, so that a rewrite of the same size shows.
  static void setTime(const fs::path& path, long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  RunSignature signature(const std::set<std::string>& selected = {"chat-a", "chat-b"}) const {
    return runSignature(database, contacts, selected, folder, stateFile);
  }

  testing::TempDir dir;
  fs::path database = dir.path() / "chat.db";
  fs::path contacts = dir.path() / "contacts";
  fs::path folder = dir.path() / "out";
  fs::path stateFile = dir.path() / "state.json";
};

TEST(RunSignature, takenTwiceWithNothingChangedIsEqual) {
  const World world;
  const RunSignature first = world.signature();
  EXPECT_EQ(world.signature(), first);
  EXPECT_TRUE(first.databaseFile.exists);
  EXPECT_FALSE(first.walFile.exists);
  EXPECT_EQ(first.addressBook.size(), 1u);
  // Only entries naming a file inside the folder are followed.
  EXPECT_EQ(first.exportFiles.size(), 1u);
}

TEST(RunSignature, everythingARunReadsOrLeavesChangesIt) {
  struct Case {
    const char* label;
    std::function<void(World&)> change;
  };
  const Case cases[] = {
      {"database rewritten, same size", [](World& w) { World::write(w.database, "DB"); World::setTime(w.database, 1); }},
      {"database grown", [](World& w) { World::write(w.database, "db db"); }},
      {"database replaced by another file",
       [](World& w) {
         World::write(w.dir.path() / "new.db", "db");
         fs::rename(w.dir.path() / "new.db", w.database);
       }},
      {"write-ahead log appears", [](World& w) { World::write(w.database.string() + "-wal", ""); }},
      {"card touched", [](World& w) { World::setTime(w.contacts / "personal" / "jane.vcf", 7); }},
      {"card added deep down, upper-case name",
       [](World& w) {
         fs::create_directories(w.contacts / "a" / "b");
         World::write(w.contacts / "a" / "b" / "BOB.VCF", "");
       }},
      {"card removed", [](World& w) { fs::remove(w.contacts / "personal" / "jane.vcf"); }},
      {"export file grown", [](World& w) { World::write(w.folder / "Jane (1) Vantori Wrapped.jsonl.txt", "{}\n{}\n"); }},
      {"export file removed", [](World& w) { fs::remove(w.folder / "Jane (1) Vantori Wrapped.jsonl.txt"); }},
      {"state file replaced", [](World& w) { World::write(w.stateFile, "{}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    World world;
    World::setTime(world.database, 5);
    World::setTime(world.contacts / "personal" / "jane.vcf", 5);
    const RunSignature before = world.signature();
    c.change(world);
    EXPECT_NE(world.signature(), before);
  }
}

TEST(RunSignature, aStateFileSeenBeforeIsNotReadAgainButANewOneIs) {
  World world;
  const RunSignature first = world.signature();
  // Rewritten in place to the same size and given back its time: to the stamp the same file, so
  // its names come from the previous signature (a run replaces the file, which changes the stamp).
  {
    ExportState same;
    same.chats["chat-a"].fileName = "Jone (1) Vantori Wrapped.jsonl.txt";
    same.chats["chat-b"].fileName = "../outside.txt";
    std::fstream(world.stateFile, std::ios::in | std::ios::out | std::ios::binary) << *encodeState(same);
    const timespec times[2] = {{0, UTIME_OMIT},
                               {first.stateFile.modifiedNs / 1'000'000'000, first.stateFile.modifiedNs % 1'000'000'000}};
    utimensat(AT_FDCWD, world.stateFile.c_str(), times, 0);
  }
  const RunSignature again = runSignature(world.database, world.contacts, {"chat-a", "chat-b"}, world.folder,
                                          world.stateFile, &first);
  EXPECT_EQ(again, first);
  EXPECT_EQ(world.signature().exportNames.at("chat-a"), "Jone (1) Vantori Wrapped.jsonl.txt");
  // A replaced state file is read afresh.
  ExportState state;
  state.chats["chat-a"].fileName = "Renamed (1) Vantori Wrapped.jsonl.txt";
  World::write(world.dir.path() / "new.json", *encodeState(state));
  fs::rename(world.dir.path() / "new.json", world.stateFile);
  const RunSignature replaced = runSignature(world.database, world.contacts, {"chat-a", "chat-b"}, world.folder,
                                             world.stateFile, &first);
  EXPECT_EQ(replaced.exportNames.at("chat-a"), "Renamed (1) Vantori Wrapped.jsonl.txt");
  EXPECT_FALSE(replaced.exportFiles.at("chat-a").exists);
}

TEST(RunSignature, selectionAndFolderAreParts) {
  const World world;
  EXPECT_NE(world.signature({"chat-a"}), world.signature());
  EXPECT_NE(runSignature(world.database, world.contacts, {"chat-a"}, world.dir.path(), world.stateFile),
            world.signature({"chat-a"}));
}

TEST(RunSignature, filesOtherThanCardsDoNotCount) {
  const World world;
  const RunSignature before = world.signature();
  World::write(world.contacts / "personal" / "notes.txt", "x");
  World::write(world.folder / "other.txt", "x");
  EXPECT_EQ(world.signature(), before);
}

TEST(RunSignature, aRunKeepsTheInputsItSawAndTheFilesItLeft) {
  World world;
  const RunSignature before = world.signature();
  // During the run a new message arrives and the run writes its files.
  World::write(world.database, "db plus");
  World::write(world.folder / "Jane (1) Vantori Wrapped.jsonl.txt", "{}\n{}\n");
  const RunSignature after = world.signature();
  const RunSignature ran = ranFrom(before, after);
  EXPECT_EQ(ran.databaseFile, before.databaseFile);
  EXPECT_EQ(ran.exportFiles, after.exportFiles);
  // So the next check, which finds the new message, differs and runs again.
  EXPECT_NE(world.signature(), ran);
}

// The state is read as the exporter reads it: a link or a FIFO in its place names no files (and a
// FIFO without a writer must not hang the check).
TEST(RunSignature, aStateFileThatIsNotARegularFileNamesNothing) {
  struct Case {
    const char* label;
    std::function<void(const World&)> plant;
  };
  const Case cases[] = {
      {"a link to a state elsewhere",
       [](const World& w) {
         fs::rename(w.stateFile, w.dir.path() / "elsewhere.json");
         fs::create_symlink(w.dir.path() / "elsewhere.json", w.stateFile);
       }},
      {"a FIFO",
       [](const World& w) {
         fs::remove(w.stateFile);
         ASSERT_EQ(::mkfifo(w.stateFile.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const World world;
    ASSERT_EQ(world.signature().exportNames.size(), 1u);
    c.plant(world);
    const RunSignature signature = world.signature();
    EXPECT_TRUE(signature.exportNames.empty());
    EXPECT_TRUE(signature.exportFiles.empty());
  }
}

}  // namespace
}  // namespace vantori
