// Writes an address book for the sample Messages database: one vCard per named person of the
// sample (people the sample leaves unnamed get no card).
// Usage: vantori-make-sample-contacts FOLDER

#include <cstdio>
#include <exception>

#include "sample/sample_contacts.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  try {
    vantori::testing::writeSampleContacts(argv[1]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
