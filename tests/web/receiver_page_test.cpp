// The browser receiver end to end: a real export file offered by the real server on 127.0.0.1,
// opened by headless Chromium under the LAN-style name lan.test (not a secure context there).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "client/transfer_link.h"
#include "platform/base64.h"
#include "tests/web/browser.h"
#include "tests/web/web_fixture.h"

namespace vantori {
namespace {

using json = nlohmann::json;
using testing::BrowserTab;
using testing::HeadlessBrowser;
using testing::ServedChat;

// 2024-03-05 09:00:00 UTC in seconds since 2001-01-01, the Messages reference instant.
constexpr std::int64_t kMarch5Nine = 1'709'629'200 - 978'307'200;
// Message dates here are whole seconds, so 11 * 60 * kMinute is eleven hours, or 39600.
constexpr std::int64_t kMinute = 60;

// Put into the page as HTML, this would close a script element and raise a dialog through the
// image's error handler. As text it is just an odd message.
const std::string kHostile = "</script><img src=x onerror=alert(1)>";

struct Handles {
  std::int64_t maya = 0;
  std::int64_t eve = 0;
  // Has no entry in the chat's contact names, so the page shows the number itself.
  std::int64_t stranger = 0;
};

// Builds a plain message. With `fromMe` the sender's handle is stored as 0, whatever `handle` was
// passed.
testing::MessageFields text(std::int64_t at, std::int64_t handle, const std::string& body, bool fromMe = false) {
  testing::MessageFields fields;
  fields.date = at;
  fields.handleID = fromMe ? 0 : handle;
  fields.fromMe = fromMe;
  fields.text = body;
  fields.itemType = 0;
  fields.associatedType = 0;
  return fields;
}

// Builds a message row that points at `target` through that message's guid, so the target must
// have been added before. The calls below use types from 2000 to give a reaction and 3001 to take
// a like back.
testing::MessageFields reaction(testing::MessagesDbBuilder& db, std::int64_t at, std::int64_t handle, int type,
                                std::int64_t target, bool fromMe = false) {
  testing::MessageFields fields = text(at, handle, "Reacted", fromMe);
  fields.associatedType = type;
  fields.associatedGuid = "p:0/" + db.messageGuid(target);
  return fields;
}

// A group chat with a bit of everything the page shows: three people (one with markup in the name
// the address book gives, one without a name), the user, two days, reactions given, replaced and
// taken back, a reply, a notice, photos, an attachment, a message without text, texts that look
// like markup, right-to-left text, and the newest message last.
ServedChat groupChat() {
  // The names are keyed by the normalized number, so they are entered through the same normalize
  // function.
  ContactNames names;
  names.map[ContactNames::normalize("+15550100101")] = "Maya Chen";
  names.map[ContactNames::normalize("+15550100102")] = "<b>Eve</b> & <i>co</i>";
  testing::ChatFields chat;
  chat.guid = "iMessage;+;chat-market";
  chat.displayName = "Market <Saturday>";
  chat.style = 43;
  return ServedChat(
      chat,
      [](testing::MessagesDbBuilder& db, std::int64_t chatID) {
        // A braced list is evaluated from left to right, so the handles are added in the order of
        // the fields.
        Handles h{db.addHandle("+15550100101"), db.addHandle("+15550100102"), db.addHandle("+15550100199")};
        for (const std::int64_t handle : {h.maya, h.eve, h.stranger}) db.join(chatID, handle);
        const std::int64_t t = kMarch5Nine;
        // The ids of these first messages are kept because later reactions and the reply refer to
        // them.
        const std::int64_t morning = db.addMessage(chatID, text(t, h.maya, "Morning! Are we still on for Saturday?"));
        const std::int64_t yes = db.addMessage(chatID, text(t + 2 * kMinute, 0, "Yes \xE2\x80\x94 10 am at the market.", true));
        const std::int64_t hostile = db.addMessage(chatID, text(t + 5 * kMinute, h.eve, kHostile));
        db.addMessage(chatID, text(t + 6 * kMinute, h.eve, "Two\nlines & <b>not bold</b>"));
        db.addMessage(chatID, reaction(db, t + 7 * kMinute, h.maya, 2000, yes));              // love
        db.addMessage(chatID, reaction(db, t + 8 * kMinute, 0, 2001, morning, true));       // like by the user
        db.addMessage(chatID, reaction(db, t + 9 * kMinute, h.eve, 2003, morning));         // laugh...
        db.addMessage(chatID, reaction(db, t + 10 * kMinute, h.eve, 2005, morning));        // ...replaced by a question
        db.addMessage(chatID, reaction(db, t + 11 * kMinute, h.maya, 2001, hostile));       // like...
        db.addMessage(chatID, reaction(db, t + 12 * kMinute, h.maya, 3001, hostile));       // ...taken back
        db.addMessage(chatID, text(t + 11 * 60 * kMinute, h.stranger, "Who is this?"));   // 20:00 UTC
        testing::MessageFields notice = text(t + 11 * 60 * kMinute + kMinute, h.maya, "Maya Chen added Sam to the conversation.");
        // This value makes the row a notice, which the page shows as a system item and not as
        // something Maya wrote.
        notice.itemType = 1;
        db.addMessage(chatID, notice);
        // The text is two U+FFFC characters, the placeholders for embedded objects, one for each
        // of the two attachments added below. The page must show a photo count and no text for
        // them.
        testing::MessageFields photos = text(t + 23 * 60 * kMinute, h.maya, "\xEF\xBF\xBC\xEF\xBF\xBC");  // 08:00 UTC, March 6
        photos.hasAttachments = true;
        const std::int64_t album = db.addMessage(chatID, photos);
        db.addAttachment(album, "image/jpeg");
        db.addAttachment(album, "image/heic");
        testing::MessageFields replyFields = text(t + 23 * 60 * kMinute + kMinute, h.maya, "See you there \xF0\x9F\x91\x8B");
        // Makes this a reply to the user's "Yes", which the page quotes above it.
        replyFields.threadOriginatorGuid = db.messageGuid(yes);
        db.addMessage(chatID, replyFields);
        // A placeholder followed by real text: the page is expected to show "the map" without the
        // U+FFFC in front, next to the attachment's label.
        testing::MessageFields map = text(t + 23 * 60 * kMinute + 2 * kMinute, 0, "\xEF\xBF\xBCthe map", true);
        map.hasAttachments = true;
        db.addAttachment(db.addMessage(chatID, map), "application/pdf");
        db.addMessage(chatID, text(t + 23 * 60 * kMinute + 3 * kMinute, 0, "   ", true));
        db.addMessage(chatID, text(t + 23 * 60 * kMinute + 4 * kMinute, h.maya,
                                   "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D! \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"));
        db.addMessage(chatID, text(t + 23 * 60 * kMinute + 5 * kMinute, 0, "Last one, promise.", true));
      },
      names);
}

// Reports a failure when there is no browser, so the run cannot pass without one. ASSERT macros
// need a function returning void, so this one returns null and the caller has to check the
// pointer.
std::unique_ptr<HeadlessBrowser> startBrowser() {
  const std::optional<std::filesystem::path> chromium = testing::findChromium();
  if (!chromium) {
    ADD_FAILURE() << "no headless Chromium: install chromium-headless-shell (scripts/install-deps test) "
                     "or set VANTORI_CHROMIUM";
    return nullptr;
  }
  return std::make_unique<HeadlessBrowser>(*chromium);
}

// What the page shows of every item in it, in page order.
const char* const kRenderedItems = R"js([...document.querySelectorAll('#items > .item')].map((node) => ({
  index: Number(node.dataset.index),
  kind: node.classList.contains('system') ? 'system' : node.classList.contains('out') ? 'out' : 'in',
  who: node.querySelector('.who') ? node.querySelector('.who').textContent : null,
  named: Boolean(node.querySelector('.who:not(.quiet)')),
  text: (node.querySelector('.text') || node.querySelector('.notice') || { textContent: '' }).textContent,
  media: node.querySelector('.media') ? node.querySelector('.media').textContent : null,
  reply: node.querySelector('.reply') ? node.querySelector('.reply').textContent : null,
  reactions: [...node.querySelectorAll('.reaction')].map((mark) => mark.textContent),
  day: node.querySelector('.day') ? node.querySelector('.day').textContent : null,
})))js";

// The records a reader sees as items (reactions and their removals are marks, not items).
std::vector<json> shownRecords(const ServedChat& chat) {
  // Keeps the file's order, so a position in this list is the index the page gives the item. A
  // record without a recordKind counts as a message.
  std::vector<json> shown;
  for (const json& record : chat.records()) {
    const std::string kind = record.value("recordKind", "message");
    if (kind != "reaction" && kind != "reaction-removal") shown.push_back(record);
  }
  return shown;
}

// Returns the first match, or null. The pointer leads into `items`, which must therefore outlive
// it; do not pass a temporary.
const json* itemWithText(const json& items, const std::string& text) {
  for (const json& item : items) {
    if (item["text"] == text) return &item;
  }
  return nullptr;
}

TEST(ReceiverPage, opensTheSealedChatOnAPlainHttpLanOriginAsTheExportFileHasIt) {
  ServedChat chat = groupChat();
  const std::unique_ptr<HeadlessBrowser> browser = startBrowser();
  ASSERT_TRUE(browser);
  // Declared after the browser and so destroyed before it, which the tab's destructor relies on
  // when it closes its target.
  BrowserTab tab(*browser);
  const TransferGrant grant = chat.issue();
  tab.open(chat.link(grant));
  // Stops here on any other state, since the checks below would read a page without messages.
  ASSERT_EQ(tab.settledState(), "shown");

  // No secure context here: the page opened the body with the cipher it carries.
  EXPECT_EQ(tab.evaluate("[window.isSecureContext, typeof crypto.subtle]"), json::array({false, "undefined"}));
  // The key left the address bar and the history entry.
  EXPECT_EQ(tab.evaluate("location.href"), chat.origin() + "/r/" + grant.ticket);
  // The angle brackets must survive in both places; parsed as HTML, the heading would lose
  // "<Saturday>".
  EXPECT_EQ(tab.evaluate("[document.getElementById('title').textContent, document.title]"),
            json::array({"Market <Saturday>", "Market <Saturday>"}));

  const json items = tab.evaluate(kRenderedItems);
  const std::vector<json> shown = shownRecords(chat);
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(items.size(), shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i) + ": " + shown[i].dump());
    EXPECT_EQ(items[i]["index"], static_cast<int>(i));
    const bool system = shown[i].value("recordKind", "") == "system";
    EXPECT_EQ(items[i]["kind"], system ? "system" : shown[i]["isOutgoing"] ? "out" : "in");
    // A notice has no sender line to compare.
    if (!system) {
      EXPECT_EQ(items[i]["who"], shown[i]["sender"]);
    }
    // For a record whose text is unavailable the page shows an empty text, whatever the record's
    // body says.
    const std::string body = shown[i]["textUnavailable"] ? "" : shown[i]["body"].get<std::string>();
    EXPECT_EQ(items[i]["text"], body);
  }

  // Names where a run of one sender begins, not on the user's own messages.
  std::vector<std::string> named;
  // `named` is true where the sender's name is displayed openly, that is, where its element lacks
  // the class "quiet".
  for (const json& item : items) {
    if (item["named"]) named.push_back(item["who"]);
  }
  // Eve's two messages in a row give her name once. Maya's photos and her reply form one run; the
  // user's two messages after it end that run, so her name appears again above the right-to-left
  // text.
  EXPECT_EQ(named, (std::vector<std::string>{"Maya Chen", "<b>Eve</b> & <i>co</i>", "+15550100199", "Maya Chen",
                                             "Maya Chen"}));

  const json* morning = itemWithText(items, "Morning! Are we still on for Saturday?");
  ASSERT_TRUE(morning);
  // The user's like, and Eve's question that replaced her laugh.
  EXPECT_EQ((*morning)["reactions"], json::array({"\xF0\x9F\x91\x8D", "\xE2\x9D\x93"}));
  const json* yes = itemWithText(items, "Yes \xE2\x80\x94 10 am at the market.");
  ASSERT_TRUE(yes);
  // One heart, from Maya's reaction of type 2000.
  EXPECT_EQ((*yes)["reactions"], json::array({"\xE2\x9D\xA4\xEF\xB8\x8F"}));
  const json* hostile = itemWithText(items, kHostile);
  ASSERT_TRUE(hostile);
  EXPECT_EQ((*hostile)["reactions"], json::array());  // the like was taken back
  const json* reply = itemWithText(items, "See you there \xF0\x9F\x91\x8B");
  ASSERT_TRUE(reply);
  // textContent joins the quoted sender "Me" and the quoted text without a space between them.
  EXPECT_EQ((*reply)["reply"], "MeYes \xE2\x80\x94 10 am at the market.");
  const json* map = itemWithText(items, "the map");
  ASSERT_TRUE(map);
  // The PDF gets the general label and not the photo count.
  EXPECT_EQ((*map)["media"], "\xF0\x9F\x93\x8E Attachment");
  const json* notice = itemWithText(items, "Maya Chen added Sam to the conversation.");
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["kind"], "system");
  bool sawPhotos = false;
  for (const json& item : items) {
    // The JPEG and the HEIC share one message and are counted together. The flag also requires
    // that the placeholders left no text and that Maya is the sender.
    if (item["media"] == "\xF0\x9F\x93\xB7 2 photos") sawPhotos = item["text"] == "" && item["who"] == "Maya Chen";
  }
  EXPECT_TRUE(sawPhotos);

  // Scrolled to the end, the newest message in view.
  const json view = tab.evaluate(R"js((() => {
    const chat = document.getElementById('chat');
    const last = document.querySelector('#items > .item:last-child').getBoundingClientRect();
    const box = chat.getBoundingClientRect();
    return { atEnd: chat.scrollHeight - chat.scrollTop - chat.clientHeight < 2,
             inView: last.bottom <= box.bottom + 1 && last.top >= box.top - 1 };
  })())js");
  // The script allows a pixel or two of slack, because scroll positions and element boxes can be
  // fractional.
  EXPECT_EQ(view, json({{"atEnd", true}, {"inView", true}}));

  // Its own two requests and nothing else.
  const std::string page = chat.origin() + "/r/" + grant.ticket;
  // The first request loads the page, the second fetches the sealed body. DevTools reports a
  // request's address without its fragment, so `page` is built without the key.
  EXPECT_EQ(tab.requestedUrls(), (std::vector<std::string>{page, chat.origin() + transferTarget(grant.ticket)}));
  std::map<std::string, std::string> headers;
  // The names arrive in lower case from responseHeaders. A header that is missing reads as an
  // empty string below and fails its check.
  for (const auto& [name, value] : tab.responseHeaders(page)) headers[name] = value;
  // Everything is forbidden by default, and a script runs only if its hash is listed.
  EXPECT_TRUE(headers["content-security-policy"].starts_with("default-src 'none'; script-src 'sha256-"));
  EXPECT_NE(headers["content-security-policy"].find("connect-src 'self'"), std::string::npos);
  EXPECT_EQ(headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(headers["cache-control"], "no-store");
}

TEST(ReceiverPage, showsMarkupInTextsAndNamesAsTextAndRunsNoneOfIt) {
  ServedChat chat = groupChat();
  const std::unique_ptr<HeadlessBrowser> browser = startBrowser();
  ASSERT_TRUE(browser);
  BrowserTab tab(*browser);
  tab.open(chat.link(chat.issue()));
  ASSERT_EQ(tab.settledState(), "shown");

  const json items = tab.evaluate(kRenderedItems);
  // Finding the exact string as an item's text shows that the markup came through as characters,
  // none of it swallowed by a parser.
  EXPECT_TRUE(itemWithText(items, kHostile));
  EXPECT_TRUE(itemWithText(items, "Two\nlines & <b>not bold</b>"));
  // No element came from a text or a name: the page's own elements only, no image, no bold.
  EXPECT_EQ(tab.evaluate("document.querySelectorAll('img, b, i, script:not(body > script)').length"), 0);
  // The page's own script is the single one; the text's closing script tag has neither ended it
  // nor led to another.
  EXPECT_EQ(tab.evaluate("document.querySelectorAll('script').length"), 1);
  const json tags = tab.evaluate("[...new Set([...document.querySelectorAll('#items *')].map((e) => e.localName))].sort()");
  // The set removes duplicates and the sort fixes the order, so one foreign element name among the
  // items would change this list.
  EXPECT_EQ(tags, json::array({"blockquote", "div", "h2", "li", "p", "span", "time", "ul"}));
  // Comes last because events are read only during calls: the evaluations above have taken in what
  // the browser sent until then.
  EXPECT_FALSE(tab.openedDialog());
}

TEST(ReceiverPage, savesTheExportFileByteForByte) {
  ServedChat chat = groupChat();
  const std::unique_ptr<HeadlessBrowser> browser = startBrowser();
  ASSERT_TRUE(browser);
  // Lies inside the browser's own profile folder, so parallel browsers do not share downloads.
  const std::filesystem::path downloads = browser->profile() / "downloads";
  std::filesystem::create_directories(downloads);
  // Sent without a session because it applies to the whole browser. With allowAndName the file is
  // stored under the download's guid and not under its suggested name; eventsEnabled turns on the
  // events awaited below.
  browser->call("Browser.setDownloadBehavior",
                {{"behavior", "allowAndName"}, {"downloadPath", downloads.string()}, {"eventsEnabled", true}});
  BrowserTab tab(*browser);
  tab.open(chat.link(chat.issue()));
  ASSERT_EQ(tab.settledState(), "shown");

  tab.click("#save");
  const json begun = browser->waitFor("Browser.downloadWillBegin");
  EXPECT_EQ(begun["suggestedFilename"], "Vantori-History.txt");
  // A blob address means the page saves bytes it already holds in memory, without asking the
  // server again.
  EXPECT_TRUE(begun["url"].get<std::string>().starts_with("blob:" + chat.origin() + "/"));
  const std::string guid = begun["guid"];
  // Accepts any final state. A cancelled download therefore ends the wait too, and the comparison
  // below fails at once instead of after the deadline.
  browser->waitFor("Browser.downloadProgress", {}, [&](const json& progress) {
    return progress["guid"] == guid && progress["state"] != "inProgress";
  });
  std::ifstream saved(downloads / guid, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), chat.fileBytes().size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files; the size check
  // above gives the short hint.
  EXPECT_TRUE(bytes == chat.fileBytes());
}

// Damages either the key in the link or the sealed body on its way, and expects the same outcome:
// an error title, no message text and no key left in the address.
TEST(ReceiverPage, aBodyThatDoesNotOpenShowsTheErrorAndNoMessageText) {
  struct Case {
    const char* name;
    // Changes the link's key; empty: the key stays.
    std::function<std::string(const std::string& key)> key;
    // Offset from the end of the sealed body of a byte flipped on the way; 0: none.
    std::size_t flipFromEnd;
  };
  const Case cases[] = {
      {"another key", [](const std::string&) { return base64::encodeUrlSafe(std::vector<std::uint8_t>(32, 7)); }, 0},
      {"no key", [](const std::string&) { return std::string(); }, 0},
      {"a key cut short", [](const std::string& key) { return key.substr(0, 20); }, 0},
      {"a flipped ciphertext byte", {}, 200},
      {"a flipped tag byte", {}, 3},
  };
  ServedChat chat = groupChat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh browser and a fresh ticket, so nothing kept from an earlier case can
    // affect it.
    const std::unique_ptr<HeadlessBrowser> browser = startBrowser();
    ASSERT_TRUE(browser);
    BrowserTab tab(*browser);
    const TransferGrant grant = chat.issue();
    std::string link = chat.link(grant);
    // Keeps the link up to and including '#' and puts the changed key behind it. An empty function
    // tests as false, and the link then stays as issued.
    if (c.key) link = link.substr(0, link.find('#') + 1) + c.key(base64::encodeUrlSafe(grant.key));
    if (c.flipFromEnd > 0) {
      // Pauses the transfer when its response has arrived and before the page gets the body. It
      // has to be set before the navigation, or the request could slip through.
      browser->call("Fetch.enable",
                    {{"patterns", json::array({{{"urlPattern", "*/v1/transfer/*"}, {"requestStage", "Response"}}})}},
                    tab.session());
    }
    // Sent directly and not through open(), which would sit waiting for the load event while the
    // paused response still has to be answered here. The load is awaited further down.
    browser->call("Page.navigate", {{"url", link}}, tab.session());
    if (c.flipFromEnd > 0) {
      const json paused = browser->waitFor("Fetch.requestPaused", tab.session());
      const json body = browser->call("Fetch.getResponseBody", {{"requestId", paused["requestId"]}}, tab.session());
      // A binary body arrives as base64; decoding it is right only when this flag is set.
      ASSERT_TRUE(body["base64Encoded"]);
      std::vector<std::uint8_t> bytes = *base64::decode(body["body"].get<std::string>());
      // Keeps the index below in range, since an unsigned subtraction would wrap around for a
      // shorter body.
      ASSERT_GT(bytes.size(), c.flipFromEnd);
      // Counts from the end: in a body of 1000 bytes the offset 200 means index 800 and the offset
      // 3 index 997. The XOR with 1 flips a single bit, so the byte is sure to change.
      bytes[bytes.size() - c.flipFromEnd] ^= 0x01;
      // Status and headers go back as they came, so the altered byte is the only difference the
      // page can notice.
      browser->call("Fetch.fulfillRequest",
                    {{"requestId", paused["requestId"]},
                     {"responseCode", paused["responseStatusCode"]},
                     {"responseHeaders", paused["responseHeaders"]},
                     {"body", base64::encode(bytes)}},
                    tab.session());
    }
    browser->waitFor("Page.loadEventFired", tab.session());
    ASSERT_EQ(tab.settledState(), "failed");
    EXPECT_EQ(tab.evaluate("document.getElementById('status-title').textContent"), "This link does not open the chat.");
    const std::string shownText = tab.evaluate("document.body.innerText");
    for (const json& record : chat.records()) {
      const std::string body = record["body"];
      // Blank bodies are skipped: an empty string is found in any text, and plain spaces may well
      // occur in the error page.
      if (body.find_first_not_of(" ") != std::string::npos) {
        EXPECT_EQ(shownText.find(body), std::string::npos) << body;
      }
    }
    EXPECT_EQ(tab.evaluate("document.querySelectorAll('#items > *').length"), 0);
    // The fragment must be gone here too, not just after a chat that opened.
    EXPECT_EQ(tab.evaluate("location.hash"), "");
  }
}

TEST(ReceiverPage, anUnknownOrExpiredTicketShowsTheExpiryPage) {
  ServedChat chat = groupChat();
  // A ticket this server has not issued, with a made-up key, so that chat.link can build an
  // address for it.
  const TransferGrant never{std::string(43, 'A'), std::vector<std::uint8_t>(32, 1)};
  const TransferGrant issued = chat.issue();
  // Moves the server's own clock forward by ten minutes, so the issued ticket runs out without a
  // real wait.
  chat.clock().advance(std::chrono::seconds(600));
  for (const TransferGrant& grant : {never, issued}) {
    SCOPED_TRACE(grant.ticket);
    const std::unique_ptr<HeadlessBrowser> browser = startBrowser();
    ASSERT_TRUE(browser);
    BrowserTab tab(*browser);
    tab.open(chat.link(grant));
    EXPECT_EQ(tab.settledState(), "expired");
    EXPECT_EQ(tab.evaluate("document.querySelector('h1').textContent"), "This link has expired.");
    // The expiry page sets its state in the markup, with no script involved, and settledState
    // reads it from there.
    EXPECT_EQ(tab.evaluate("document.scripts.length"), 0);
    // One request only: the answer to the page's address is already the expiry page, and no
    // transfer is attempted.
    EXPECT_EQ(tab.requestedUrls(), (std::vector<std::string>{chat.origin() + "/r/" + grant.ticket}));
  }
}

TEST(ReceiverPage, daySeparatorsFollowThePhonesLocaleAndTimeZone) {
  struct Case {
    const char* locale;
    const char* zone;
    // Each separator and the text of the item it stands above.
    std::vector<std::pair<std::string, std::string>> days;
  };
  // "Who is this?" was sent at 20:00 UTC on March 5. In Tokyo, nine hours ahead, that is 05:00 on
  // March 6, so the new day starts there. In New York, five hours behind, it is still 15:00 on
  // March 5; the day changes at the photos from 08:00 UTC, 03:00 local time, whose text is empty.
  const Case cases[] = {
      {"de-DE", "Asia/Tokyo",
       {{"Dienstag, 5. M\xC3\xA4rz 2024", "Morning! Are we still on for Saturday?"},
        {"Mittwoch, 6. M\xC3\xA4rz 2024", "Who is this?"}}},
      {"en-US", "America/New_York",
       {{"Tuesday, March 5, 2024", "Morning! Are we still on for Saturday?"}, {"Wednesday, March 6, 2024", ""}}},
  };
  ServedChat chat = groupChat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    const std::unique_ptr<HeadlessBrowser> browser = startBrowser();
    ASSERT_TRUE(browser);
    BrowserTab tab(*browser);
    // Both overrides are set before the page loads, so its first rendering already formats the
    // days with them.
    browser->call("Emulation.setTimezoneOverride", {{"timezoneId", c.zone}}, tab.session());
    browser->call("Emulation.setLocaleOverride", {{"locale", c.locale}}, tab.session());
    tab.open(chat.link(chat.issue()));
    ASSERT_EQ(tab.settledState(), "shown");
    std::vector<std::pair<std::string, std::string>> days;
    for (const json& item : tab.evaluate(kRenderedItems)) {
      // The item's own text is recorded with the separator, which checks where the separator
      // stands as well as what it says.
      if (!item["day"].is_null()) days.emplace_back(item["day"], item["text"]);
    }
    EXPECT_EQ(days, c.days);
  }
}

// A long one-to-one chat: only a window of it is in the page, the newest first, and scrolling up
// brings back every message in file order.
TEST(ReceiverPage, aLargeChatIsRenderedInWindowsThatScrollThroughEveryMessage) {
  constexpr int kMessages = 3000;
  testing::ChatFields fields;
  fields.guid = "iMessage;-;+15550100101";
  fields.identifier = "+15550100101";
  fields.style = 45;
  ServedChat chat(fields, [](testing::MessagesDbBuilder& db, std::int64_t chatID) {
    const std::int64_t maya = db.addHandle("+15550100101");
    db.join(chatID, maya);
    for (int i = 0; i < kMessages; ++i) {
      // The messages are seven minutes apart and so span about two weeks. The 0 to 89 extra
      // letters vary the height of the items, so a window that assumed equal heights would be
      // noticed; every third message is the user's own.
      db.addMessage(chatID, text(kMarch5Nine + i * 7 * kMinute, maya, "message " + std::to_string(i) + " " +
                                                                        std::string(static_cast<std::size_t>(i % 90), 'x'),
                                 i % 3 == 0));
    }
  });
  const std::unique_ptr<HeadlessBrowser> browser = startBrowser();
  ASSERT_TRUE(browser);
  BrowserTab tab(*browser);
  tab.open(chat.link(chat.issue()));
  ASSERT_EQ(tab.settledState(), "shown");

  const json first = tab.evaluate(R"js((() => {
    const nodes = document.querySelectorAll('#items > .item');
    const chat = document.getElementById('chat');
    return { count: nodes.length, last: Number(nodes[nodes.length - 1].dataset.index),
             atEnd: chat.scrollHeight - chat.scrollTop - chat.clientHeight < 2 };
  })())js");
  // The page must never hold more than 480 items at once, whatever the length of the chat.
  EXPECT_LE(first["count"].get<int>(), 480);
  EXPECT_EQ(first["last"], kMessages - 1);
  EXPECT_TRUE(first["atEnd"]);

  // Walks to one end a frame at a time, keeping what each window showed; in the middle of the walk,
  // when the window is full and items go at the far end, an item near the edge read stays exactly
  // where the reader saw it while the window moves one step. Bounded rounds: each brings a step.
  const std::string walk = R"js(async (edge, count) => {
    const chat = document.getElementById('chat');
    const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const nodes = () => document.querySelectorAll('#items > .item');
    const bounds = () => { const n = nodes(); return [Number(n[0].dataset.index), Number(n[n.length - 1].dataset.index)]; };
    const seen = {};
    let most = 0;
    let anchored = null;
    for (let round = 0; round < 200; round += 1) {
      const list = nodes();
      most = Math.max(most, list.length);
      for (const node of list) seen[node.dataset.index] = node.querySelector('.text').textContent;
      const [first, last] = bounds();
      const atEnd = edge === 'top' ? first === 0 && chat.scrollTop === 0
                                   : last === count - 1 && chat.scrollHeight - chat.scrollTop - chat.clientHeight < 2;
      if (atEnd) break;
      if (anchored === null && list.length >= 480 && first > 600 && last < count - 600) {
        // An item five from the edge, put at the edge of the view: one step comes, the item stays.
        const watched = edge === 'top' ? list[5] : list[list.length - 6];
        const box = chat.getBoundingClientRect();
        const rect = watched.getBoundingClientRect();
        chat.scrollTop += edge === 'top' ? rect.top - box.top : rect.bottom - box.bottom;
        const before = watched.getBoundingClientRect().top;
        await frames();
        const [newFirst, newLast] = bounds();
        anchored = { moved: watched.getBoundingClientRect().top - before, kept: watched.isConnected,
                     step: edge === 'top' ? first - newFirst : newLast - last };
        continue;
      }
      chat.scrollTop = edge === 'top' ? 0 : chat.scrollHeight;
      await frames();
    }
    return { seen, most, anchored };
  })js";
  // The chat has no reactions, so all 3000 records are items and the page's indexes run from 0 to
  // 2999.
  const std::vector<json> shown = shownRecords(chat);
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kMessages));
  // The order matters: the page opens at its end, so the walk to the top crosses the whole chat,
  // and the second walk starts where the first one stopped. Starting with "bottom" would finish in
  // its first round without having watched an anchored item.
  for (const char* edge : {"top", "bottom"}) {
    SCOPED_TRACE(edge);
    // Wraps the function in parentheses and calls it in place, as in (...)('top', 3000); evaluate
    // then awaits its promise. With steps of 120 items, 3000 messages take about 25 of them, well
    // within the 200 rounds.
    const json walked = tab.evaluate("(" + walk + ")('" + edge + "', " + std::to_string(kMessages) + ")");
    EXPECT_LE(walked["most"].get<int>(), 480);
    // Stays null unless the walk met a full window with more than 600 items left on both sides, so
    // this shows that the anchoring was really tried out.
    ASSERT_TRUE(walked["anchored"].is_object());
    // The watched item may shift by at most one pixel while items are added on one side and
    // dropped on the other.
    EXPECT_LE(std::abs(walked["anchored"]["moved"].get<double>()), 1.0);
    // The same node must still be in the document; a window rebuilt from new nodes would fail
    // here.
    EXPECT_TRUE(walked["anchored"]["kept"]);
    EXPECT_EQ(walked["anchored"]["step"], 120);
    // The walk stores texts by index, so items shown in several windows count once, and a full
    // count means that none was passed over.
    ASSERT_EQ(walked["seen"].size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(i);
      // The indexes became property names of a JavaScript object, so they are looked up as
      // strings.
      EXPECT_EQ(walked["seen"][std::to_string(i)], shown[i]["body"]);
    }
  }
}

// Checks the link's text alone, without a server or a browser.
TEST(BrowserLink, holdsHostPortTicketAndTheKeyInTheFragment) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string ticket;
    std::vector<std::uint8_t> key;
    std::string expected;
  };
  // The key is URL-safe base64 without padding: FB FF splits into the six-bit values 62, 63 and
  // 60, which give "-_8". An IPv6 host gets brackets to set its colons apart from the port, and
  // port 80 is written out. In the ticket a space and a slash are escaped, so "a b/c" stays one
  // path segment. An empty key still leaves the '#'.
  const Case cases[] = {
      {"192.168.1.20", 50123, "abc_DEF-123", {0x00, 0x01, 0x02}, "http://192.168.1.20:50123/r/abc_DEF-123#AAEC"},
      {"10.0.0.2", 80, "t", {0xFB, 0xFF}, "http://10.0.0.2:80/r/t#-_8"},
      {"fe80::1", 8080, "t", {0x61}, "http://[fe80::1]:8080/r/t#YQ"},
      {"lan.test", 1, "a b/c", {}, "http://lan.test:1/r/a%20b%2Fc#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(browserLink(c.host, c.port, c.ticket, c.key), c.expected);
  }
}

}  // namespace
}  // namespace vantori
