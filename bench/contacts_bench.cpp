// Loading a 2,000-card address book (one vCard file per person, numbers saved the local way and
// internationally) with the region FR: with the parsed forms kept in the cache folder from the run
// before, against parsing every number, and beside the bare read of the cards; and a lookup of a
// handle whose form is known, against today's key-only lookup. All measured in the same run.

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contacts/address_book.h"
#include "contacts/contact_names.h"
#include "sample/temp_dir.h"
#include "session/places.h"

namespace {

namespace fs = std::filesystem;
using namespace vantori;

// The places of this process's environment, which the benchmark set up for itself.
Places benchPlaces() { return Places::from(processEnvironment()); }

constexpr int kCards = 2000;

std::string digits(int value, int width) {
  std::string text = std::to_string(value);
  return std::string(static_cast<std::size_t>(width) - std::min<std::size_t>(text.size(), width), '0') + text;
}

// Person i: a French mobile saved nationally, a landline saved with its country code, every third
// one a foreign number, and an address.
void writeCards(const fs::path& folder, std::vector<std::string>& handles) {
  fs::create_directories(folder);
  for (int i = 0; i < kCards; ++i) {
    const std::string mobile = digits(10'000'000 + i * 37, 8);
    std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Name" + std::to_string(i) + ";Person;;;\r\nFN:Person Name" +
                       std::to_string(i) + "\r\nTEL;TYPE=CELL:06 " + mobile.substr(0, 2) + " " + mobile.substr(2, 2) +
                       " " + mobile.substr(4, 2) + " " + mobile.substr(6, 2) + "\r\nTEL;TYPE=HOME:+33 1 " +
                       digits(i, 8) + "\r\n";
    if (i % 3 == 0) card += "TEL;TYPE=WORK:+44 20 7946 " + digits(i % 10000, 4) + "\r\n";
    card += "EMAIL:person" + std::to_string(i) + "@example.com\r\nEND:VCARD\r\n";
    std::ofstream(folder / ("person" + std::to_string(i) + ".vcf"), std::ios::binary) << card;
    handles.push_back("+336" + mobile);
  }
}

fs::path cacheFolder;
std::vector<std::string> handles;

void readCardsOnly(benchmark::State& state) {
  const Places places = benchPlaces();
  for (auto _ : state) {
    std::size_t numbers = 0;
    ContactStore(places.vcards).enumerateContacts([&numbers](const vcard::Card& card) { numbers += card.phoneNumbers.size(); });
    benchmark::DoNotOptimize(numbers);
  }
}

void loadParsingEveryNumber(benchmark::State& state) {
  const Places places = benchPlaces();
  for (auto _ : state) benchmark::DoNotOptimize(ContactNames::load(places.vcards, {"FR", std::nullopt}));
}

void loadWithKeptForms(benchmark::State& state) {
  const Places places = benchPlaces();
  (void)ContactNames::load(places.vcards, {"FR", cacheFolder});  // the run before
  for (auto _ : state) benchmark::DoNotOptimize(ContactNames::load(places.vcards, {"FR", cacheFolder}));
}

void loadWithFormsToKeep(benchmark::State& state) {
  const Places places = benchPlaces();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(cacheFolder / ContactNames::kNumberFormsFile);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ContactNames::load(places.vcards, {"FR", cacheFolder}));
  }
}

// One name per handle of the address book, as an export asks for every message's sender.
void lookUp(benchmark::State& state, bool keyOnly) {
  const Places places = benchPlaces();
  ContactNames names = ContactNames::load(places.vcards, {"FR", std::nullopt});
  if (keyOnly) {
    names.numbers.clear();
    names.unparsedNumbers.clear();
  }
  for (const auto& handle : handles) benchmark::DoNotOptimize(names.name(handle));  // forms known from here on
  for (auto _ : state) {
    for (const auto& handle : handles) benchmark::DoNotOptimize(names.name(handle));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(handles.size()));
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const testing::TempDir scratch;
  const fs::path home = scratch.path() / "home";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  cacheFolder = home / ".cache/VantoriSync";
  writeCards(home / ".local/share/contacts/personal", handles);
  const ContactNames check = ContactNames::load(benchPlaces().vcards, {"FR", std::nullopt});
  if (check.name(handles.front()) != "Person Name0") {
    std::fprintf(stderr, "the saved numbers do not name their handles\n");
    return 1;
  }

  const auto ms = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("load/read_cards_only", readCardsOnly)->Unit(ms);
  benchmark::RegisterBenchmark("load/parse_every_number", loadParsingEveryNumber)->Unit(ms);
  benchmark::RegisterBenchmark("load/kept_forms", loadWithKeptForms)->Unit(ms);
  benchmark::RegisterBenchmark("load/forms_to_keep", loadWithFormsToKeep)->Unit(ms);
  benchmark::RegisterBenchmark("lookup/known_forms", lookUp, false)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("lookup/key_only", lookUp, true)->Unit(benchmark::kMicrosecond);

  bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto t = [&](const std::string& name) { return reporter.seconds(name); };
  std::printf("\n[%d cards, %zu numbers, region FR]\n", kCards, check.numbers.size() + check.unparsedNumbers.size());
  std::printf("  load with the kept forms: %.1f ms, parsing every number %.1f ms: %.1fx faster; "
              "%.2fx the bare read of the cards (%.1f ms)\n",
              t("load/kept_forms") * 1e3, t("load/parse_every_number") * 1e3,
              ratio(t("load/parse_every_number"), t("load/kept_forms")),
              ratio(t("load/kept_forms"), t("load/read_cards_only")), t("load/read_cards_only") * 1e3);
  std::printf("  first load, keeping the forms: %.1f ms = %.2fx parsing every number without keeping them\n",
              t("load/forms_to_keep") * 1e3, ratio(t("load/forms_to_keep"), t("load/parse_every_number")));
  std::printf("  a lookup of a handle with a known form: %.0f ns = %.2fx today's key-only lookup (%.0f ns)\n",
              t("lookup/known_forms") / static_cast<double>(handles.size()) * 1e9,
              ratio(t("lookup/known_forms"), t("lookup/key_only")),
              t("lookup/key_only") / static_cast<double>(handles.size()) * 1e9);
  return 0;
}
