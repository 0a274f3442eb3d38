/*
 * Pins down the rules behind the panel by calling plain functions with plain values and comparing
 * the titles, sets, labels, heights and flags they return, so no window is opened. Where a test
 * has a table of cases, its loop puts the case into a SCOPED_TRACE, and EXPECT lets the loop run
 * on, so one run reports each failing case by name. The chat tests share the constants kChats and
 * kTitles, which no test can change, so the tests can run in any order. Rules that depend on time,
 * locale, time zone or home folder get them as arguments, which keeps the results the same on
 * different machines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/panel_rules.h"

namespace vantori {
namespace {

// The guid is made from the id, so chat 2 has "guid2"; the selection and search tests rely on that
// spelling.
ChatInfo chat(std::int64_t id, std::string identifier, bool isGroup = false) {
  ChatInfo info;
  info.id = id;
  info.guid = "guid" + std::to_string(id);
  info.identifier = std::move(identifier);
  info.isGroup = isGroup;
  return info;
}

// Keeps the order and any duplicates, so comparing two id lists checks the sequence of the chats
// as well as which ones are there.
std::vector<std::int64_t> ids(const std::vector<ChatInfo>& chats) {
  std::vector<std::int64_t> result;
  for (const ChatInfo& c : chats) result.push_back(c.id);
  return result;
}

// Ids start at 1 but indexes at 0: kChats[1] is chat 2 and kChats[3] is chat 4.
const std::vector<ChatInfo> kChats = {chat(1, "+15550001"), chat(2, "mom@example.com"), chat(3, "+15550003", true),
                                      chat(4, "untitled-identifier"), chat(5, "+15550005")};
// Chat 4 is left out on purpose of these tests: it stands for a chat without a title. Adding an
// entry for it would break the title fallback and the title-only search tests.
const std::map<std::int64_t, std::string> kTitles = {
    {1, "Milo \u2764\uFE0F"}, {2, "Mom"}, {3, "The Weekend People"}, {5, "\u00C9LODIE"}};

TEST(PanelRules, searchFilterTrimsSpacesAndTabsAndIgnoresCase) {
  struct Case {
    std::string search;
    std::vector<std::int64_t> expected;
  };
  // Trimming applies to the ends of the query, not its middle: "  mom  " finds "Mom", while "mi
  // lo" must not find "Milo". The last two rows expect an empty list, not a fall back to the full
  // one.
  const Case cases[] = {
      {"  mom  ", {2}},
      {"\tMOM\t", {2}},
      {"weekend", {3}},
      {"o", {1, 2, 3, 5}},  // every title with an "o", in list order
      {"\u00E9lodie", {5}},  // locale-independent lower-casing of a non-ASCII title
      {"mi lo", {}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("search '" + c.search + "'");
    EXPECT_EQ(ids(panel::visibleChats(c.search, kChats, kTitles)), c.expected);
  }
}

// Titles as they arrive: composed (NFC), decomposed (NFD, as a Mac may store them), upper case,
// and letters whose accents are part of their spelling in other languages.
TEST(PanelRules, searchIgnoresCaseAndAccentsInQueryAndTitleAlike) {
  const std::vector<ChatInfo> chats = {chat(1, "a"), chat(2, "b"), chat(3, "c"), chat(4, "d"), chat(5, "e"),
                                       chat(6, "f"), chat(7, "g")};
  // Titles 1 and 2 read the same but differ in bytes: one has a single code point for each
  // accented letter, the other a plain letter followed by a combining mark. A byte-wise search
  // would find one and miss the other.
  const std::map<std::int64_t, std::string> titles = {
      {1, "R\u00E9union de No\u00EBl"},                    // composed
      {2, "Re\u0301union de Noe\u0308l"},                  // decomposed
      {3, "J\u00F6rg M\u00FCller"},
      {4, "STRA\u00DFE 12"},                               // sharp s folds to "ss"
      {5, "\u0130stanbul trip"},                           // dotted capital I
      {6, "\uFF2D\uFF49\uFF4C\uFF4F"},                     // fullwidth "Milo"
      {7, "Ren\u00E9e"},
  };
  struct Case {
    std::string search;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"reunion", {1, 2}},
      {"R\u00E9union", {1, 2}},
      {"Re\u0301union", {1, 2}},                           // a decomposed query meets both forms
      {"R\u00C9UNION DE NO\u00CBL", {1, 2}},
      {"no\u00EBl", {1, 2}},
      {"noel", {1, 2}},
      {"jorg", {3}},
      {"J\u00D6RG", {3}},
      {"muller", {3}},
      {"strasse", {4}},
      {"stra\u00DFe", {4}},
      {"istanbul", {5}},
      {"milo", {6}},
      {"renee", {7}},
      {"ren\u00E9", {7}},
      {"\u0301", {1, 2, 3, 4, 5, 6, 7}},                   // an accent typed alone narrows nothing yet
      {"reunion noel", {}},                                // words are not searched apart
      {"joerg", {}},                                       // no transliteration
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("search '" + c.search + "'");
    EXPECT_EQ(ids(panel::visibleChats(c.search, chats, titles)), c.expected);
  }
}

TEST(PanelRules, blankSearchShowsEveryChatInOrder) {
  // The loop variable is a std::string, not auto, because the list holds C strings and the trace
  // below joins them with +.
  for (const std::string search : {"", " ", "   ", "\t \t"}) {
    SCOPED_TRACE("search '" + search + "'");
    // The expected list includes chat 4, which has no title, so a blank search has to skip title
    // matching altogether instead of matching an empty text against each title.
    EXPECT_EQ(ids(panel::visibleChats(search, kChats, kTitles)), ids(kChats));
  }
}

TEST(PanelRules, searchLooksAtTheTitleOnly) {
  // Identifier, guid and members are not searched; a chat without a title never matches.
  EXPECT_TRUE(panel::visibleChats("example.com", kChats, kTitles).empty());
  // This is exactly the guid of chat 2, which does have a title, so a match here would mean that
  // guids are searched.
  EXPECT_TRUE(panel::visibleChats("guid2", kChats, kTitles).empty());
  // The list shows this identifier as the row's title, yet the search does not see it: the
  // fallback of rowTitle plays no part in visibleChats.
  EXPECT_TRUE(panel::visibleChats("untitled", kChats, kTitles).empty());
  // The identifiers of chats 1, 3 and 5 all contain these digits.
  EXPECT_TRUE(panel::visibleChats("1555", kChats, kTitles).empty());
}

// "mom" alone finds chat 2, so the empty result shows that the line break stayed in the query.
TEST(PanelRules, searchKeepsLineBreaksAsPartOfTheQuery) {
  // Only horizontal white space is trimmed.
  EXPECT_TRUE(panel::visibleChats("mom\n", kChats, kTitles).empty());
}

TEST(PanelRules, rowTitleFallsBackToTheIdentifier) {
  EXPECT_EQ(panel::rowTitle(kChats[1], kTitles), "Mom");
  // Index 3 is chat 4, the one without an entry in kTitles.
  EXPECT_EQ(panel::rowTitle(kChats[3], kTitles), "untitled-identifier");
}

TEST(PanelRules, mainAreaAndHeightFollowAccessAndTransfer) {
  struct Case {
    bool needsAccess;
    bool hasQR;
    bool codeExpired;
    panel::MainArea area;
    int height;
    std::string subtitle;
  };
  // The need for access outranks a code for the area and the subtitle, but the height follows
  // hasQR alone. With both set, the access area is therefore shown at 660, not 600. An expired
  // code changes the subtitle of the transfer area and leaves its area and height as they were.
  const Case cases[] = {
      {false, false, false, panel::MainArea::chatList, 600, "Keep chats exported, send one to your iPhone."},
      {false, true, false, panel::MainArea::transfer, 660, "Point your iPhone at the code."},
      // Nothing left to point at once the code has run out.
      {false, true, true, panel::MainArea::transfer, 660, "Make a new code for your iPhone."},
      {true, false, false, panel::MainArea::access, 600, "Needs a copy of your Messages."},
      {true, true, false, panel::MainArea::access, 660, "Needs a copy of your Messages."},
      {true, true, true, panel::MainArea::access, 660, "Needs a copy of your Messages."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtitle);
    EXPECT_EQ(panel::mainArea(c.needsAccess, c.hasQR), c.area);
    EXPECT_EQ(panel::panelHeight(c.hasQR), c.height);
    EXPECT_EQ(panel::subtitle(c.needsAccess, c.hasQR, c.codeExpired), c.subtitle);
  }
}

TEST(PanelRules, detailLineHasGroupedCountAndOptionalLastDate) {
  // 2025-01-05 12:00:00 UTC in seconds since 2001-01-01.
  const AbsoluteTime jan5 = 1736078400.0 - kReferenceToUnixSeconds;
  struct Case {
    std::int64_t count;
    std::optional<AbsoluteTime> lastDate;
    std::string expected;
  };
  // One message takes the singular, with or without a date. Zero and 11 take the plural; 11 guards
  // against a rule that looks at the last digit.
  const Case cases[] = {
      {2203, jan5, "2,203 messages, last Jan 5, 2025"},
      {1, std::nullopt, "1 message"},
      {0, std::nullopt, "0 messages"},
      {1234567, std::nullopt, "1,234,567 messages"},
      {1, jan5, "1 message, last Jan 5, 2025"},
      {11, std::nullopt, "11 messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(panel::detailLine(c.count, c.lastDate, "en_US", "UTC"), c.expected);
  }
  // The locale changes the digit grouping and the date, while the words stay English.
  EXPECT_EQ(panel::detailLine(2203, jan5, "de_DE", "UTC"), "2.203 messages, last 05.01.2025");
}

TEST(PanelRules, displayPathShortensTheHomeOnlyWhereItLeadsThePath) {
  struct Case {
    std::string path;
    std::string home;
    std::string expected;
  };
  // The home folder has to match whole path components. "/tmp/x/demo2" begins with the text
  // "/tmp/x/demo", but the next character is "2" and not a slash, so the path stays as it is. A
  // slash at the end of the home folder makes no difference, one at the end of the path is kept,
  // and a home of "/" or "" shortens nothing.
  const Case cases[] = {
      {"/home/ann/Documents/Tolvenar", "/home/ann", "~/Documents/Tolvenar"},
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann/x", "/home/ann/", "~/x"},
      {"/srv/exports", "/home/ann", "/srv/exports"},
      {"/home/ann/", "/home/ann", "~/"},
      {"/tmp/x/demo2/Documents/Tolvenar", "/tmp/x/demo", "/tmp/x/demo2/Documents/Tolvenar"},  // a sibling's name
      {"/home/ann/backup/home/ann", "/home/ann", "~/backup/home/ann"},  // only where it leads
      {"/srv/home/ann/x", "/home/ann", "/srv/home/ann/x"},
      {"/data", "/", "/data"},
      {"/data", "", "/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " under " + c.home);
    EXPECT_EQ(panel::displayPath(c.path, c.home), c.expected);
  }
}

TEST(PanelRules, rowActionSelectsAloneOrDeselects) {
  using Set = std::set<std::string>;
  // The last argument tells how the row was drawn. False replaces the whole selection by this row;
  // true takes this row out and leaves the others selected.
  EXPECT_EQ(panel::rowAction({}, "a", false), Set{"a"});
  EXPECT_EQ(panel::rowAction({"b"}, "a", false), Set{"a"});
  EXPECT_EQ(panel::rowAction({"b", "c"}, "a", false), Set{"a"});
  EXPECT_EQ(panel::rowAction({"a"}, "a", true), Set{});
  EXPECT_EQ(panel::rowAction({"a", "b"}, "a", true), Set{"b"});
  // The state as drawn counts: a row drawn unselected selects, whatever the set holds now.
  EXPECT_EQ(panel::rowAction({"a", "b"}, "a", false), Set{"a"});
}

TEST(PanelRules, gesturesSelectAsListViewsDo) {
  using Set = std::set<std::string>;
  using G = panel::RowGesture;
  // The rows on screen, in order; ranges are counted along this list. "z" and "q" are missing from
  // it and stand for chats that the search hides.
  const std::vector<std::string> shown = {"a", "b", "c", "d", "e"};
  struct Case {
    const char* name;
    G gesture;
    Set selected;
    std::optional<std::string> anchor;
    std::string guid;
    bool wasSelected;
    Set after;
  };
  // A range covers the rows between anchor and clicked row, both included, in either direction:
  // from "b" to "d" gives b, c, d. A plain range replaces the selection, so the hidden "z" is
  // dropped, while toggle and addRange keep it. Without an anchor in the shown list there is
  // nothing to measure from, and the clicked row is selected alone.
  const Case cases[] = {
      {"click selects alone", G::click, {"b", "z"}, "b", "d", false, {"d"}},
      {"click on a selected row deselects it", G::click, {"b", "d"}, "b", "d", true, {"b"}},
      {"toggle adds", G::toggle, {"b", "z"}, "b", "d", false, {"b", "d", "z"}},
      {"toggle removes only that row", G::toggle, {"b", "d", "z"}, "b", "d", true, {"b", "z"}},
      {"range downwards", G::range, {"b", "z"}, "b", "d", false, {"b", "c", "d"}},
      {"range upwards", G::range, {"e"}, "e", "c", false, {"c", "d", "e"}},
      {"range onto its anchor", G::range, {"c", "a"}, "c", "c", true, {"c"}},
      {"range without an anchor", G::range, {"a"}, std::nullopt, "c", false, {"c"}},
      {"range from an anchor the search hides", G::range, {"a"}, "q", "c", false, {"c"}},
      {"added range keeps the rest", G::addRange, {"a", "z"}, "c", "e", false, {"a", "c", "d", "e", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(panel::selectionAfter(c.gesture, c.selected, shown, c.anchor, c.guid, c.wasSelected), c.after);
  }
  // The first flag stands for toggling and the second for a range; both together add a range to
  // the selection.
  EXPECT_EQ(panel::rowGesture(false, false), G::click);
  EXPECT_EQ(panel::rowGesture(true, false), G::toggle);
  EXPECT_EQ(panel::rowGesture(false, true), G::range);
  EXPECT_EQ(panel::rowGesture(true, true), G::addRange);
}

TEST(PanelRules, qrButtonLabelAndEnabledRule) {
  struct Case {
    std::set<std::string> selected;
    bool isSyncing;
    bool needsAccess;
    std::string label;
    bool qrEnabled;
    bool syncEnabled;
  };
  // The label depends on the selection alone, so it stays "Create Vantori QR" while the button is
  // disabled by a sync or missing access. The two buttons differ in the count they accept: a code
  // needs exactly one chat, a sync at least one, so two chats enable the sync but not the code.
  const Case cases[] = {
      {{}, false, false, "Pick one chat", false, false},
      {{"a"}, false, false, "Create Vantori QR", true, true},
      {{"a", "b"}, false, false, "Pick one chat", false, true},
      {{"a"}, true, false, "Create Vantori QR", false, false},
      {{"a"}, false, true, "Create Vantori QR", false, false},
      {{"a", "b"}, true, false, "Pick one chat", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.selected.size()) + " selected, syncing " + std::to_string(c.isSyncing) +
                 ", needs access " + std::to_string(c.needsAccess));
    EXPECT_EQ(panel::qrButtonLabel(c.selected), c.label);
    EXPECT_EQ(panel::qrButtonEnabled(c.selected, c.isSyncing, c.needsAccess), c.qrEnabled);
    EXPECT_EQ(panel::syncNowEnabled(c.selected, c.isSyncing, c.needsAccess), c.syncEnabled);
  }
}

TEST(PanelRules, theQrButtonActsOnlyOnOneChatTheListShows) {
  // Chats 2 and 3, as if a search had hidden the rest; "guid1" is then a selection that is not on
  // screen.
  const std::vector<ChatInfo> shown = {kChats[1], kChats[2]};
  struct Case {
    std::set<std::string> selected;
    bool visible;
  };
  // Two selected chats give false even though both are shown, because the rule asks for exactly
  // one.
  const Case cases[] = {
      {{}, false},
      {{"guid2"}, true},
      {{"guid3"}, true},
      {{"guid1"}, false},
      {{"guid2", "guid3"}, false},
  };
  for (const Case& c : cases) {
    // The first guid is read only after the check for an empty set, since begin() of an empty set
    // must not be dereferenced.
    SCOPED_TRACE(std::to_string(c.selected.size()) + " selected" +
                 (c.selected.empty() ? std::string() : ", first " + *c.selected.begin()));
    EXPECT_EQ(panel::selectionVisible(c.selected, shown), c.visible);
  }
  EXPECT_FALSE(panel::selectionVisible({"guid2"}, {}));
}

TEST(PanelRules, transferNoteCountsTheMinutesLeftRoundedUp) {
  using namespace std::chrono_literals;
  // A fixed moment instead of the real clock, so the cases on a minute boundary cannot shift while
  // the test runs.
  const std::chrono::system_clock::time_point now{std::chrono::sys_seconds(std::chrono::seconds(1'717'254'240))};
  const std::string anyone = " Anyone who scans it in that time can get this one chat.";
  struct Case {
    std::optional<std::chrono::seconds> left;  // until the expiry; none: no expiry known
    bool sent;
    std::string note;
  };
  // Part of a minute counts as a whole one: 541 s is just over 9 minutes and reads as 10, 540 s is
  // exactly 9. At 10 the text leaves out "more", the same as with no known expiry. Zero and
  // negative times stay at 1 minute, and once the chat is sent the remaining time no longer
  // matters.
  const Case cases[] = {
      {std::nullopt, false, "The code works for 10 minutes." + anyone},
      {600s, false, "The code works for 10 minutes." + anyone},
      {541s, false, "The code works for 10 minutes." + anyone},
      {540s, false, "The code works for 9 more minutes." + anyone},
      {61s, false, "The code works for 2 more minutes." + anyone},
      {60s, false, "The code works for 1 more minute." + anyone},
      {1s, false, "The code works for 1 more minute." + anyone},
      {0s, false, "The code works for 1 more minute." + anyone},
      {-90s, false, "The code works for 1 more minute." + anyone},
      {300s, true, "Sent to your iPhone."},
      {-90s, true, "Sent to your iPhone."},
      {std::nullopt, true, "Sent to your iPhone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.left ? std::to_string(c.left->count()) + " s left" : std::string("no expiry")) +
                 (c.sent ? ", sent" : ""));
    std::optional<std::chrono::system_clock::time_point> expiry;
    // Without a value in left, expiry stays empty, which is how an unknown expiry reaches the
    // function.
    if (c.left) expiry = now + *c.left;
    EXPECT_EQ(panel::transferNote(expiry, now, c.sent), c.note);
  }
}

TEST(PanelRules, anExpiredCodeIsReplacedAndAGoodOneCountsDown) {
  using namespace std::chrono_literals;
  const std::chrono::system_clock::time_point now{std::chrono::sys_seconds(std::chrono::seconds(1'717'254'240))};
  // Whether the phone has fetched the chat does not matter: the ticket runs out all the same.
  struct Case {
    bool shown;
    std::optional<std::chrono::seconds> left;
    bool expired;
    bool countsDown;
  };
  // The boundary belongs to the expired side: 1 s left still counts down, 0 s is expired. A hidden
  // card is neither expired nor counting down, whatever its time, and a shown one without an
  // expiry is not either.
  const Case cases[] = {
      {true, 300s, false, true},
      {true, 1s, false, true},
      {true, 0s, true, false},
      {true, -60s, true, false},
      {true, std::nullopt, false, false},
      {false, 300s, false, false},
      {false, -60s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shown ? "shown, " : "hidden, ") +
                 (c.left ? std::to_string(c.left->count()) + " s left" : std::string("no expiry")));
    std::optional<std::chrono::system_clock::time_point> expiry;
    if (c.left) expiry = now + *c.left;
    // transferExpired is not told whether the card is shown. The hidden case with -60 s therefore
    // expects true here, but false for card.expired below.
    EXPECT_EQ(panel::transferExpired(expiry, now), c.left && *c.left <= 0s);
    const panel::TransferCard card = panel::transferCard(c.shown, expiry, now);
    EXPECT_EQ(card.expired, c.expired);
    EXPECT_EQ(card.countsDown, c.countsDown);
  }
}

TEST(PanelRules, transferTitleFallsBackToThisChat) {
  EXPECT_EQ(panel::transferTitle(std::nullopt), "This chat");
  EXPECT_EQ(panel::transferTitle("The Weekend People"), "The Weekend People");
}

TEST(PanelRules, theEmptyListLineTellsAnEmptyHistoryFromASearchThatFindsNothing) {
  struct Case {
    bool chatsLoaded;
    bool historyEmpty;
    bool nothingVisible;
    std::optional<std::string> line;
  };
  // Loading comes first: until the chats are loaded there is no line, even if nothing is visible.
  // After that an empty history outranks a search without matches, as the first case has both
  // flags set.
  const Case cases[] = {
      {true, true, true, "This Messages history has no chats."},
      {true, false, true, "No chats match"},
      {true, false, false, std::nullopt},
      {false, true, true, std::nullopt},  // still loading
      {false, false, true, std::nullopt},
      {false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "loaded " << c.chatsLoaded << ", empty " << c.historyEmpty << ", none visible "
                                    << c.nothingVisible);
    EXPECT_EQ(panel::emptyListLine(c.chatsLoaded, c.historyEmpty, c.nothingVisible), c.line);
  }
}

TEST(PanelRules, qrBitmapCopiesTheGreyLevels) {
  QRImage image;
  // Only the width is given, as the image is square: 3 means 9 pixels, row after row. A width that
  // is not a multiple of 4 matters because QImage pads its rows to 4 bytes, so a copy of all
  // pixels in one block would shift the later rows.
  image.width = 3;
  image.pixels = {0, 255, 0, 255, 0, 255, 0, 0, 255};
  const QImage bitmap = panel::qrBitmap(image);
  // Has to stop the test on failure, since the loop below reads pixels that a smaller image would
  // not have.
  ASSERT_EQ(bitmap.size(), QSize(3, 3));
  for (int y = 0; y < 3; ++y) {
    // The pattern is not symmetric, so swapped axes are noticed: x 2, y 1 is index 5 with 255,
    // while x 1, y 2 is index 7 with 0.
    for (int x = 0; x < 3; ++x) EXPECT_EQ(qGray(bitmap.pixel(x, y)), image.pixels[static_cast<std::size_t>(y * 3 + x)]);
  }
  // Eight pixels no longer fill a 3 by 3 square, and the expected answer is a null image, not a
  // partly filled one.
  image.pixels.pop_back();
  EXPECT_TRUE(panel::qrBitmap(image).isNull());
}

}  // namespace
}  // namespace vantori
