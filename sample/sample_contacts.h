#pragma once

#include <filesystem>

namespace vantori::testing {

// Writes the demo's address book for the sample Messages database into `folder`/sample: one vCard
// (person1.vcf, person2.vcf, ...) per named person of samplePeople(); people the sample leaves
// unnamed get no card. Returns how many cards it wrote. Throws std::runtime_error ("cannot create
// FOLDER: cause", "cannot write into FOLDER") on failure.
int writeSampleContacts(const std::filesystem::path& folder);

}  // namespace vantori::testing
