// Writes an address book for the sample Messages database: one vCard per named person of the
// sample (people the sample leaves unnamed get no card).
// Usage: vantori-make-sample-contacts FOLDER

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/sample_messages_db.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(argv[1]) / "sample";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  int written = 0;
  for (const auto& person : vantori::testing::samplePeople()) {
    if (person.name == nullptr) continue;
    const std::string handle = person.handle;
    const std::string name = person.name;
    const auto space = name.rfind(' ');
    const std::string given = space == std::string::npos ? name : name.substr(0, space);
    const std::string family = space == std::string::npos ? std::string() : name.substr(space + 1);
    std::ofstream card(folder / ("person" + std::to_string(++written) + ".vcf"), std::ios::binary);
    card << "BEGIN:VCARD\r\nVERSION:3.0\r\n"
         << "FN:" << name << "\r\n"
         << "N:" << family << ';' << given << ";;;\r\n"
         << (handle.find('@') != std::string::npos ? "EMAIL;TYPE=INTERNET:" : "TEL;TYPE=CELL:") << handle << "\r\n"
         << "END:VCARD\r\n";
    if (!card) {
      std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
      return 1;
    }
  }
  return 0;
}
