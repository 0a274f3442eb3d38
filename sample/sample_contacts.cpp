/*
 * Builds one small vCard 3.0 file per named entry of samplePeople(), so the cards carry the same
 * handles as the sample database.
 */
#include "sample/sample_contacts.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sample/sample_messages_db.h"

namespace vantori::testing {

int writeSampleContacts(const std::filesystem::path& contactsFolder) {
  namespace fs = std::filesystem;
  const fs::path folder = contactsFolder / "sample";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::runtime_error("cannot create " + folder.string() + ": " + error.message());
  int written = 0;
  for (const auto& person : samplePeople()) {
    if (person.name == nullptr) continue;
    const std::string handle = person.handle;
    const std::string name = person.name;
    // The last space divides the name: "Bright Smile Dental" gives family "Dental" and given
    // "Bright Smile"; a single word becomes the given name.
    const auto space = name.rfind(' ');
    const std::string given = space == std::string::npos ? name : name.substr(0, space);
    const std::string family = space == std::string::npos ? std::string() : name.substr(space + 1);
    // The counter moves only for people with a name, so skipped entries leave no gaps. Binary mode
    // keeps each CRLF as written.
    std::ofstream card(folder / ("person" + std::to_string(++written) + ".vcf"), std::ios::binary);
    card << "BEGIN:VCARD\r\nVERSION:3.0\r\n"
         << "FN:" << name << "\r\n"
         << "N:" << family << ';' << given << ";;;\r\n"
         << (handle.find('@') != std::string::npos ? "EMAIL;TYPE=INTERNET:" : "TEL;TYPE=CELL:") << handle << "\r\n"
         << "END:VCARD\r\n";
    if (!card) throw std::runtime_error("cannot write into " + folder.string());
  }
  return written;
}

}  // namespace vantori::testing
