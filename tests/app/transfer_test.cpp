/*
 * Follows AppState::prepareTransfer() from a button press to a file received over the local
 * connection. A press exports the selected chat, checks the export, starts the server if none runs
 * yet and publishes a QR image; the tests decode that image and fetch the file with the client
 * code. The first press finishes in two steps, because the server reports ready through the event
 * loop after the task has ended, which is why most tests go through prepareAndWait(). The
 * remaining tests cover the ways a press can end without a code and what it leaves set.
 */
#include "app/app_state.h"

#include <QCoro/QCoroTask>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "export/export_store.h"
#include "export/exporter.h"
#include "platform/base64.h"
#include "client/transfer_client.h"
#include "tests/app/app_fixture.h"

namespace vantori::testing {
namespace {

using Field = AppState::Field;

const std::string kReady = "Ready to scan · link expires in 10 minutes";
const std::string kStarting = "Starting secure local transfer…";
const std::string kPreparing = "Preparing selected chat…";
const std::string kSelectOne = "Select exactly one chat to create its QR code";
const std::string kNoLink = "Could not create a transfer link. Check Wi-Fi and select one chat.";

// A missing file reads as empty, so tests that compare contents also check that the bytes received
// are not empty.
std::vector<std::uint8_t> fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text the QR image encodes.
std::string decodeQR(const QRImage& image) {
  // A QR code is square, so the width serves as the height too. The view borrows the pixels, one
  // grey byte each, and must not outlive the image.
  const ZXing::ImageView view(image.pixels.data(), image.width, image.width, ZXing::ImageFormat::Lum);
  const ZXing::Result result = ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
  // An unreadable code becomes an empty string, which then fails the check of the link's prefix.
  return result.isValid() ? result.text() : std::string();
}

// The query items of a link, in order.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& link) {
  // Values stay percent-encoded. An item without "=" gets an empty value: "?a=1&b" gives {a, 1}
  // and {b, ""}.
  std::vector<std::pair<std::string, std::string>> items;
  const auto query = link.find('?');
  if (query == std::string::npos) return items;
  std::string rest = link.substr(query + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string item = rest.substr(0, amp);
    const auto eq = item.find('=');
    items.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
  }
  return items;
}

class TransferTest : public AppFixture {
 protected:
  std::unique_ptr<AppState> loaded(const std::string& selectedJson) {
    // autoSync is stored as false so that the exports come from the calls a test makes and the
    // logged statuses stay predictable.
    writePreferences(R"({"folder":")" + exportFolder().string() + R"(","autoSync":false,"selected":)" + selectedJson +
                     "}");
    auto state = std::make_unique<AppState>(home_.places(), seams());
    waitUntil([&] { return state->status() != "Loading chats…"; });
    return state;
  }
  std::unique_ptr<AppState> loadedJane() { return loaded(R"(["iMessage;-;+15550104477"])"); }
  std::filesystem::path janeFile() const { return exportFolder() / Exporter::exportFileName("Jane Doe", janeChat_); }

  // Runs prepareTransfer and waits until it and the server's ready step are done.
  void prepareAndWait(AppState& state) {
    QCoro::waitFor(state.prepareTransfer());
    // With the server already running, the task itself ends at the final status and there is
    // nothing to wait for. Any status other than kStarting ends the wait, failures included.
    if (state.status() == kStarting) waitUntil([&] { return state.status() != kStarting; });
  }
};

TEST_F(TransferTest, firstTransferStartsServerAndOffersTheExportFile) {
  writeJaneCard();
  auto db = writeJaneChat(2);
  auto state = loadedJane();
  ChangeLog log(*state);
  prepareAndWait(*state);

  EXPECT_EQ(log.statuses(), (std::vector<std::string>{kPreparing, kStarting, kReady}));
  ASSERT_TRUE(state->transferQR());
  EXPECT_EQ(state->transferQR()->width, 320);
  EXPECT_EQ(state->transferChatTitle(), "Jane Doe");
  EXPECT_EQ(state->transferFileName(), janeFile().filename().string());
  ASSERT_TRUE(state->serverPort());
  EXPECT_FALSE(state->isSyncing());
  // The busy flag goes up and down once for the whole press, its export included.
  EXPECT_EQ(log.count(Field::isSyncing), 2u);

  const std::string link = decodeQR(*state->transferQR());
  ASSERT_EQ(link.rfind("vantori://mac-import?", 0), 0u) << link;
  const auto items = queryItems(link);
  ASSERT_EQ(items.size(), 4u) << link;
  EXPECT_EQ(items[0], (std::pair<std::string, std::string>{"host", "127.0.0.1"}));
  EXPECT_EQ(items[1], (std::pair<std::string, std::string>{"port", std::to_string(*state->serverPort())}));
  EXPECT_EQ(items[2].first, "ticket");
  EXPECT_EQ(items[3].first, "key");
  const std::string& key = items[3].second;
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters, with the "=" padding
  // left off.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(key.find_first_of("=+/"), std::string::npos) << key;
  ASSERT_TRUE(base64::decodeUrlSafe(key));
  EXPECT_EQ(base64::decodeUrlSafe(key)->size(), 32u);

  // From here on the client works only from the decoded text, so the code, the ticket, the key and
  // the server are tested together.
  const auto parsed = parseTransferLink(link);
  ASSERT_TRUE(parsed);
  const auto received = receiveTransfer(*parsed, std::string("127.0.0.1"), std::chrono::seconds(10));
  ASSERT_TRUE(received.value) << received.error;
  EXPECT_EQ(*received.value, fileBytes(janeFile()));
  EXPECT_FALSE(received.value->empty());
}

TEST_F(TransferTest, secondTransferGoesStraightToANewCode) {
  writeJaneCard();
  auto db = writeJaneChat();
  auto state = loadedJane();
  prepareAndWait(*state);
  ASSERT_EQ(state->status(), kReady);
  const std::uint16_t port = *state->serverPort();
  const std::string firstLink = decodeQR(*state->transferQR());

  addMessage(*db, janeChat_, janeHandle_, "one more");
  // Attached after the first transfer, so the log shows that kStarting does not appear a second
  // time.
  ChangeLog log(*state);
  QCoro::waitFor(state->prepareTransfer());
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{kPreparing, kReady}));
  EXPECT_EQ(state->serverPort(), port);
  const std::string secondLink = decodeQR(*state->transferQR());
  EXPECT_NE(secondLink, firstLink);
  // Item 2 is the ticket. Comparing it alone shows that the links differ by more than a new key.
  EXPECT_NE(queryItems(secondLink)[2], queryItems(firstLink)[2]);

  // The preparation also exported the new message; the new ticket gives the grown file.
  const auto received = receiveTransfer(*parseTransferLink(secondLink), std::string("127.0.0.1"), std::chrono::seconds(10));
  ASSERT_TRUE(received.value) << received.error;
  const auto bytes = fileBytes(janeFile());
  EXPECT_EQ(*received.value, bytes);
  // One line from the first transfer and one for the message added since.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2);
}

TEST_F(TransferTest, wrongSelectionAsksForExactlyOneChat) {
  auto db = writeJaneChat();
  const auto bob = db->addHandle("bob@example.com");
  const auto bobChat = db->addChat({.guid = "iMessage;-;bob@example.com", .identifier = "bob@example.com", .style = 45});
  db->join(bobChat, bob);
  addMessage(*db, bobChat, bob, "hi");
  struct Case {
    const char* selected;
  };
  // No chat, two chats, and one guid that is not in the list: only listed chats count towards the
  // one that is needed.
  const Case cases[] = {{"[]"}, {R"(["iMessage;-;+15550104477","iMessage;-;bob@example.com"])"}, {R"(["gone;-;chat"])"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    auto state = loaded(c.selected);
    ChangeLog log(*state);
    QCoro::waitFor(state->prepareTransfer());
    EXPECT_EQ(log.statuses(), std::vector<std::string>{kSelectOne});
    // The status is the sole change: isSyncing is not raised and an earlier card is not touched.
    EXPECT_EQ(log.changes.size(), 1u);
    EXPECT_FALSE(state->serverPort());
  }
}

TEST_F(TransferTest, pressWhileBusyOrWithoutAccessChangesNothing) {
  writeJaneChat();
  auto state = loadedJane();
  auto run = state->syncNow();
  ASSERT_TRUE(state->isSyncing());
  {
    // This log ends with its scope, before the run goes on. A new one is attached below for the
    // second half.
    ChangeLog log(*state);
    auto press = state->prepareTransfer();
    // The press returns at once instead of queueing behind the running sync.
    EXPECT_TRUE(press.isReady());
    EXPECT_TRUE(log.changes.empty());
  }
  QCoro::waitFor(run);

  // The flag is set only by a reload that fails, so the database is removed first and the list
  // reloaded explicitly.
  std::filesystem::remove(home_.messagesDB());
  QCoro::waitFor(state->reloadChats());
  ASSERT_TRUE(state->needsAccess());
  ChangeLog log(*state);
  QCoro::waitFor(state->prepareTransfer());
  EXPECT_TRUE(log.changes.empty());
}

TEST_F(TransferTest, exportsUpToTheSizeLimitAreOffered) {
  struct Case {
    std::uintmax_t size;
    bool offered;
  };
  // 67,108,864 is 64 × 1024 × 1024, the largest size still offered; a single byte more is refused.
  const Case cases[] = {{67'108'864, true}, {67'108'865, false}};
  writeJaneCard();
  writeJaneChat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Both cases share one home. The export and its saved state go together, so that the next sync
    // writes the file from scratch and not against the size left by the case before.
    std::filesystem::remove_all(exportFolder());
    std::filesystem::remove_all(home_.home() / ".local/share/VantoriSync");
    auto state = loadedJane();
    QCoro::waitFor(state->syncNow());
    ASSERT_TRUE(std::filesystem::exists(janeFile()));
    std::filesystem::resize_file(janeFile(), c.size);
    // Grown as exports grow it: the state counts the new size, so the file is not written anew.
    const ExportStore store(home_.home() / ".local/share/VantoriSync");
    ExportState saved = store.loadState();
    for (auto& [guid, entry] : saved.chats) entry.size = static_cast<std::int64_t>(c.size);
    // saveState() returns its error, so a false result means the state was saved.
    ASSERT_FALSE(store.saveState(saved));
    ChangeLog log(*state);
    prepareAndWait(*state);
    if (c.offered) {
      EXPECT_EQ(log.statuses(), (std::vector<std::string>{kPreparing, kStarting, kReady}));
      EXPECT_TRUE(state->transferQR());
    } else {
      EXPECT_EQ(log.statuses(),
                (std::vector<std::string>{
                    kPreparing, "This chat is too large to send (over 64 MB)."}));
      EXPECT_FALSE(state->transferQR());
      EXPECT_FALSE(state->transferFileName());
      // The size is checked before the server is started, so a refused chat opens no port.
      EXPECT_FALSE(state->serverPort());
    }
  }
}

TEST_F(TransferTest, noLocalAddressGivesTheWiFiText) {
  // The controller finds no address to put into a link, as on a machine without a network.
  address_ = std::nullopt;
  writeJaneChat();
  auto state = loadedJane();
  ChangeLog log(*state);
  prepareAndWait(*state);
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{kPreparing, kStarting, kNoLink}));
  EXPECT_FALSE(state->transferQR());
  // The server did start; only the link failed. It keeps running, so a later press can use it.
  EXPECT_TRUE(state->serverPort());
}

TEST_F(TransferTest, exportErrorIsShownAndNothingOffered) {
  writeJaneCard();
  writeJaneChat();
  // A folder with something in it stands where the export file belongs, so the export fails.
  std::filesystem::create_directories(janeFile() / "blocker");
  auto state = loadedJane();
  QCoro::waitFor(state->prepareTransfer());
  EXPECT_EQ(state->status().rfind("Error: Jane Doe: ", 0), 0u) << state->status();
  // The title is set before the export runs and survives its failure, while nothing later in the
  // sequence has happened.
  EXPECT_EQ(state->transferChatTitle(), "Jane Doe");
  EXPECT_FALSE(state->transferQR());
  EXPECT_FALSE(state->serverPort());
  EXPECT_FALSE(state->isSyncing());
}

TEST_F(TransferTest, chatWithoutExportFileIsNotFound) {
  auto db = writeJaneChat();
  auto state = loadedJane();
  // The listed chat has lost its messages, so the export writes no file.
  db->exec("DELETE FROM chat_message_join; DELETE FROM message;");
  QCoro::waitFor(state->prepareTransfer());
  EXPECT_EQ(state->status(), "The Vantori text export could not be found");
  EXPECT_FALSE(state->transferFileName());
  EXPECT_FALSE(state->serverPort());
}

TEST_F(TransferTest, doneClearsTheCardAndKeepsTheStatus) {
  writeJaneChat();
  auto state = loadedJane();
  prepareAndWait(*state);
  ASSERT_EQ(state->status(), kReady);
  ChangeLog log(*state);
  state->dismissTransfer();
  EXPECT_FALSE(state->transferQR());
  EXPECT_FALSE(state->transferFileName());
  EXPECT_FALSE(state->transferChatTitle());
  EXPECT_EQ(state->status(), kReady);
  EXPECT_TRUE(state->serverPort());
  // Clearing the file name sends no notification of its own: two changes cover the three cleared
  // values.
  ASSERT_EQ(log.changes.size(), 2u);
  EXPECT_EQ(log.changes[0].field, Field::transferQR);
  EXPECT_EQ(log.changes[1].field, Field::transferChatTitle);
}

TEST_F(TransferTest, readyReportAfterControllerIsGoneDoesNothing) {
  writeJaneChat();
  {
    auto state = loadedJane();
    // Waits for the task only and not for the ready step, so the controller is destroyed while the
    // server's report may still be on its way.
    QCoro::waitFor(state->prepareTransfer());
    EXPECT_EQ(state->status(), kStarting);
  }
  // Any ready report queued for the destroyed controller runs now and must find nothing.
  QCoreApplication::processEvents();
  // A second controller on the same home must load as usual, which also keeps the event loop
  // running for a while after the first one is gone.
  AppState other(home_.places(), seams());
  waitUntil([&] { return other.status() == "1 chat · 1 selected"; });
}

}  // namespace
}  // namespace vantori::testing
