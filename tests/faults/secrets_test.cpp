// The pairing secret stays secret: its file is owner-only after every run, and neither an HTTP
// response (status line, headers or body), an export result, an export file, the state file nor
// anything printed carries the token or the key.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "sample/messages_db_builder.h"
#include "storage/pairing_store.h"
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_home.h"
#include "sample/messages_db_builder.h"
#include "export/export_store.h"
#include "storage/paths.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Every text form in which a secret could leak: as is, in both base64 alphabets, in hexadecimal
// and as raw bytes.
std::vector<std::string> leakForms(const Pairing& pairing) {
  // Two digits per byte, with a leading zero where needed, so that 0x0a gives "0a" and a 32-byte
  // key gives 64 digits. Dropping the zero would make the search miss a real leak.
  std::string hex;
  for (const std::uint8_t byte : pairing.key) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  std::string upperHex = hex;
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Token and key must not be empty: an empty form is found in any text, and every check would
  // report a leak. The raw form may hold null bytes, which is fine because strings and views carry
  // their length.
  return {pairing.token,
          base64::encode(pairing.key),
          base64::encodeUrlSafe(pairing.key),
          hex,
          upperHex,
          std::string(pairing.key.begin(), pairing.key.end()),
          // The key's base64 text as the pairing file escapes it.
          [&] {
            // Turns "a/b" into "a\/b", since the plain base64 form would not be found in JSON that
            // escapes its slashes. For a key without a slash it merely repeats that form.
            std::string escaped;
            for (const char c : base64::encode(pairing.key)) {
              if (c == '/') escaped += '\\';
              escaped += c;
            }
            return escaped;
          }()};
}

// The first leak form found in `text`, or nothing.
std::optional<std::string> leakIn(std::string_view text, const std::vector<std::string>& forms) {
  // The form itself is returned, not just a flag, so a failed comparison with nullopt shows which
  // encoding leaked.
  for (const auto& form : forms) {
    if (text.find(form) != std::string_view::npos) return form;
  }
  return std::nullopt;
}

// A support folder with a pairing, and a chat exported into the output folder.
struct Paired {
  // Members are initialised in the order they are declared, so the database is open before the
  // body runs. Users of this type rely on the environment variable it sets, which stays set after
  // the object is gone.
  explicit Paired(const testing::FixtureHome& home)
      : support(home.home() / "support"), folder(home.home() / "export"), builder(home.messagesDB()) {
    // Must come before the first supportFolder() call, or the pairing and the state would be
    // written to a different folder than the one the tests inspect.
    setenv("VANTORI_SYNC_HOME", support.c_str(), 1);
    pairing = PairingStore(testing::supportFolder()).reset();
    const auto chat = builder.addChat({.displayName = "Book Club", .identifier = "chat-club", .style = 43});
    for (int i = 0; i < 5; ++i) {
      builder.addMessage(chat, {.date = 600'000'000 + i, .fromMe = i % 2 == 0, .text = "line " + std::to_string(i)});
    }
    // Read after the messages are added, so the list describes the finished database. The tests
    // take the chat's id and guid from it.
    chats = MessagesDB(testing::messagesPath()).chats();
    EXPECT_EQ(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder), (SyncResult{5, 1, {}}));
    // Taken from the saved state, so the tests follow whatever name the exporter chose.
    fileName = ExportStore(testing::supportFolder()).loadState().chats.at(chats[0].guid).fileName;
  }

  fs::path support, folder;
  testing::MessagesDbBuilder builder;
  Pairing pairing;
  std::vector<ChatInfo> chats;
  std::string fileName;
};

// The loop variable is unsigned because isalnum() is undefined for negative values, and a byte of
// a UTF-8 name above 127 would otherwise become one. Such a byte is written as its own escape, for
// example 0xC3 as %C3.
std::string percentEncoded(const std::string& name) {
  std::string out;
  for (const unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

TEST(Secrets, pairingFileIsOwnerOnlyAfterEveryRun) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& support)> before;  // what is there before the run
    mode_t umask;
  };
  const std::string valid = R"({"token":"AAAAAAAAAAAAAAAAAAAAAA","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
  // The cases pair what is already there with a umask. Neither mask would make a file owner-only
  // by itself: a file created with 0666 ends as 0644 under 022 and stays 0666 under 0, so 0600 can
  // only come from the code that writes it.
  const Case cases[] = {
      {"no file", [](const fs::path&) {}, 022},
      {"no file, permissive umask", [](const fs::path&) {}, 0},
      {"undecodable file readable by all",
       [](const fs::path& support) {
         testing::writeFile(support / "pairing.json", "not json");
         // Starts at 0777, so the check fails if the file is rewritten, or merely read, with its
         // old mode left alone.
         fs::permissions(support / "pairing.json", fs::perms::all);
       },
       0},
      {"valid file readable by all",
       [&valid](const fs::path& support) {
         testing::writeFile(support / "pairing.json", valid);
         fs::permissions(support / "pairing.json", fs::perms::all);
       },
       022},
  };
  testing::FixtureHome home;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path support = home.home() / ("support" + std::to_string(index++));
    fs::create_directories(support);
    setenv("VANTORI_SYNC_HOME", support.c_str(), 1);
    c.before(support);
    // The umask belongs to the whole process, so the old value is kept and put back at the end of
    // each case.
    const mode_t previous = ::umask(c.umask);
    { const auto server = testing::localServer(); }
    // Making the server is enough to create or tighten the file; it is gone again by now. The mode
    // is checked anew after an export and after a reset, as each could replace the file.
    EXPECT_EQ(testing::modeOf(support / "pairing.json"), 0600);
    (void)Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), {}, ContactNames{}, home.home() / "export");
    EXPECT_EQ(testing::modeOf(support / "pairing.json"), 0600);
    PairingStore(testing::supportFolder()).reset();
    EXPECT_EQ(testing::modeOf(support / "pairing.json"), 0600);
    ::umask(previous);
  }
}

TEST(Secrets, pairingCopiedFromTheLegacyFolderIsOwnerOnly) {
  testing::FixtureHome home;
  const fs::path legacy = home.home() / ".local/share/TolvenarSync";
  fs::create_directories(legacy);
  testing::writeFile(legacy / "pairing.json",
                     R"({"token":"AAAAAAAAAAAAAAAAAAAAAA","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  // This is mode 0744, so a copy that took over the source's permissions would fail the last
  // check.
  fs::permissions(legacy / "pairing.json", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  { const auto server = testing::localServer(); }
  const fs::path copied = home.home() / ".local/share/VantoriSync/pairing.json";
  // Stops here if nothing was copied, since the next line uses the loaded pairing without checking
  // that there is one.
  ASSERT_TRUE(fs::exists(copied));
  // The same token shows that the pairing was carried over; a newly made one would also be
  // owner-only and would pass the mode check.
  EXPECT_EQ(PairingStore(testing::supportFolder()).load()->token, "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(testing::modeOf(copied), 0600);
}

TEST(Secrets, noResponseOfAnyRouteCarriesTheTokenOrKey) {
  testing::FixtureHome home;
  Paired paired(home);
  const auto forms = leakForms(paired.pairing);
  testing::ListeningServer listening({paired.chats[0].guid}, paired.folder);
  ASSERT_NE(listening.port, 0);
  // A transfer has a ticket and key of its own, apart from the pairing, and so needs its own list
  // of leak forms.
  const auto grant = listening.issueTransfer(paired.fileName);
  ASSERT_TRUE(grant.has_value());
  // The ticket takes the token's place in a Pairing only so that leakForms() can be used for it as
  // well.
  const auto transferForms = leakForms(Pairing{grant->ticket, grant->key});
  const std::string size = std::to_string(fs::file_size(paired.folder / paired.fileName));
  const std::string file = "/v1/files/" + percentEncoded(paired.fileName);
  const std::string token = paired.pairing.token;

  struct Case {
    std::string method, target;
    std::optional<std::string> authorization;
    int status;
  };
  const std::string right = "Bearer " + token;
  // Several targets carry the token themselves, to catch a server that echoes the path or query in
  // its answer. An offset equal to the file size is still valid, one beyond it gets 416. A
  // lower-case scheme, a second space or an extra character gets 401, and an unknown ticket 410
  // even without a token.
  const Case cases[] = {
      {"GET", "/v1/manifest", right, 200},
      {"GET", "/v1/manifest?since=" + token, right, 200},
      {"GET", file + "?offset=0", right, 200},
      {"GET", file + "?offset=" + size, right, 200},
      {"GET", file + "?offset=-1", right, 416},
      {"GET", file + "?offset=99999999", right, 416},
      {"GET", "/v1/files/missing.txt", right, 404},
      {"GET", "/v1/files/" + token, right, 404},
      {"GET", "/v1/" + token, right, 404},
      {"GET", "/v1/manifest/", right, 404},
      {"GET", "/v1/manifest", std::nullopt, 401},
      {"GET", "/v1/manifest?token=" + token, std::nullopt, 401},
      {"GET", "/v1/manifest", "Bearer " + token + "x", 401},
      {"GET", "/v1/manifest", "bearer " + token, 401},
      {"GET", file, "Bearer  " + token, 401},
      {"POST", "/v1/manifest", right, 405},
      {"GET", "/v1/transfer/" + token, std::nullopt, 410},
      {"GET", "/v1/transfer/", right, 404},
      {"GET", "/v1/transfer/" + grant->ticket, right, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.authorization ? " with " + *c.authorization : " without token"));
    // The request is put together by hand, so that odd headers such as the one with two spaces
    // reach the server as written.
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.authorization) request += "Authorization: " + *c.authorization + "\r\n";
    request += "\r\n";
    const auto reply = testing::ask(listening.port, request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(leakIn(reply->reason, forms), std::nullopt);
    // Name and value are searched as one line, so a secret in either is found. Both the pairing's
    // and the transfer's forms are looked for.
    for (const auto& [name, value] : reply->headers) {
      SCOPED_TRACE(name);
      EXPECT_EQ(leakIn(name + ": " + value, forms), std::nullopt);
      EXPECT_EQ(leakIn(name + ": " + value, transferForms), std::nullopt);
    }
    const std::string body(reply->body.begin(), reply->body.end());
    // Errors must have no body at all, which is stricter than a search for secrets and leaves
    // nothing to open.
    if (reply->status != 200) {
      EXPECT_EQ(body, "");
      continue;
    }
    // A 200 body is sealed: it opens only with the right key, and neither it nor what it holds
    // carries a secret.
    EXPECT_EQ(leakIn(body, forms), std::nullopt);
    EXPECT_EQ(leakIn(body, transferForms), std::nullopt);
    const bool transfer = c.target.starts_with("/v1/transfer/");
    // The target goes in exactly as requested, query included. A transfer body opens with the
    // grant's key, every other one with the pairing key.
    const auto opened = crypto::open(reply->body, transfer ? grant->key : paired.pairing.key, c.target);
    ASSERT_TRUE(opened.has_value());
    const std::string plain(opened->begin(), opened->end());
    EXPECT_EQ(leakIn(plain, forms), std::nullopt);
    if (!transfer) {
      // Shows that the two keys are not interchangeable: whoever holds only a transfer key cannot
      // open what is meant for the paired phone.
      EXPECT_EQ(crypto::open(reply->body, grant->key, c.target), std::nullopt);
    }
  }
}

TEST(Secrets, exportResultsFilesAndStateHoldNoSecret) {
  testing::FixtureHome home;
  Paired paired(home);
  const auto forms = leakForms(paired.pairing);
  std::vector<std::string> texts;
  // A run that succeeds, one whose chat file cannot be written, one without a database.
  paired.builder.addMessage(paired.chats[0].id, {.date = 600'000'100, .text = "later"});
  texts.push_back(testing::joined(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), paired.chats, ContactNames{}, paired.folder)));
  paired.builder.addMessage(paired.chats[0].id, {.date = 600'000'200, .text = "later still"});
  texts.push_back(testing::joined(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), paired.chats, ContactNames{}, home.home() / "a-file")));
  testing::writeFile(home.home() / "a-file", "x");
  texts.push_back(testing::joined(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), paired.chats, ContactNames{}, home.home() / "a-file" / "below")));
  // Moving the database away makes the fourth run fail on opening it. It is put back before the
  // fifth, which then runs in the usual way after a failure.
  fs::rename(home.messagesDB(), home.messagesDB().string() + ".away");
  texts.push_back(testing::joined(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), paired.chats, ContactNames{}, paired.folder)));
  fs::rename(home.messagesDB().string() + ".away", home.messagesDB());
  texts.push_back(testing::joined(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), paired.chats, ContactNames{}, paired.folder)));
  EXPECT_EQ(texts.size(), 5u);
  // One new message in one chat, with no error after it. This and the text of the fourth run are
  // pinned so that the search below is known to cover a success and a failure.
  EXPECT_EQ(texts[0], "1/1");
  EXPECT_EQ(texts[3], "0/0|Can't open the Messages database.");
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(leakIn(text, forms), std::nullopt);
  }
  for (const fs::path& path : {paired.support / "state.json", paired.folder / paired.fileName,
                               home.home() / "a-file" / paired.fileName}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(leakIn(testing::readFile(path), forms), std::nullopt);
  }
  // File names are searched too, as a secret could leak through a name as well as through
  // contents.
  for (const auto& entry : fs::recursive_directory_iterator(paired.folder)) {
    EXPECT_EQ(leakIn(entry.path().filename().string(), forms), std::nullopt);
  }
}

TEST(Secrets, serverAndExporterPrintNothing) {
  testing::FixtureHome home;
  Paired paired(home);
  const fs::path printed = home.home() / "printed.txt";
  // Output is redirected in a child process, so the test runner keeps its own stdout and stderr.
  const std::string outcome = testing::inChild([&] {
    const int out = ::open(printed.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::close(out);
    std::string statuses;
    {
      testing::ListeningServer listening({paired.chats[0].guid}, paired.folder);
      // The heads lack the closing blank line, which is added when they are sent. In order they
      // give 200, 401, 405 and 404; the unknown method gets 405 without a token, so it is refused
      // before authorization is looked at.
      for (const std::string& head : {"GET /v1/manifest HTTP/1.1\r\nAuthorization: Bearer " + paired.pairing.token,
                                      std::string("GET /v1/manifest HTTP/1.1"), std::string("BREW / HTTP/1.1"),
                                      "GET /v1/files/x HTTP/1.1\r\nAuthorization: Bearer " + paired.pairing.token}) {
        const auto reply = testing::ask(listening.port, head + "\r\n\r\n");
        statuses += reply ? std::to_string(reply->status) + " " : "none ";
      }
      (void)listening.issueTransfer(paired.fileName);
      (void)PairingStore(testing::supportFolder()).reset();
    }
    // Adds 0/0 to the statuses, because Paired has already exported all five messages. The server
    // has been shut down by then, so anything it prints while stopping is caught too.
    statuses += testing::joined(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), paired.chats, ContactNames{}, paired.folder));
    // Text still in the stdio buffers could be lost when the child ends, and the file would then
    // look empty although something was printed.
    std::fflush(stdout);
    std::fflush(stderr);
    return statuses;
  });
  // Checked along with the empty file, since silence proves little unless the server and the
  // exporter really did their work.
  EXPECT_EQ(outcome, "200 401 405 404 0/0");
  EXPECT_EQ(testing::readFile(printed), "");
}

}  // namespace
}  // namespace vantori
