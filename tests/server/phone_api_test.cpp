// The paired phone's manifest and file routes over real connections against real export files.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/crypto.h"
#include "tests/server/server_fixture.h"

namespace vantori {
namespace {

using namespace std::chrono_literals;
using testing::asText;
using testing::bearer;
using testing::requestFor;
using testing::RunningServer;
using testing::ServedFolder;

// Puts a ServedFolder of export files behind a RunningServer, sends it raw requests over a
// connection and checks status, headers and decrypted body. The order matters: chats and the
// pairing are written first, and the server then starts with the list of chat ids it may serve, so
// a file on disk whose id is left out stays unreachable. Successful bodies come back sealed, and
// crypto::open needs the pairing key and the exact request target to read them. This text is 26
// bytes, two lines of 13, which fixes the sizes and offsets expected below.
const std::string kOneText = "{\"record\":1}\n{\"record\":2}\n";

class PhoneApi : public ::testing::Test {
 protected:
  // Runs anew for each test, before its server starts. The title, the message count 2 and the
  // epoch given here reappear in the manifest, and the epoch also in the x-epoch header.
  PhoneApi() {
    folder.addChat("chat-1", "One (1) Vantori Wrapped.jsonl.txt", kOneText, std::string("One"), 2, "EPOCH-A");
  }

  // Sends the folder's own token, so a refusal seen through this helper concerns the target or the
  // pairing itself. Tests of the authorization line call testing::fetch directly.
  std::optional<HttpReply> get(std::uint16_t port, const std::string& target) {
    return testing::fetch(port, requestFor(target, {bearer(folder.token())}));
  }

  ServedFolder folder;
};

TEST_F(PhoneApi, statusTableCaseByCase) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string reason;
  };
  const std::string auth = bearer(folder.token());
  // Spaces are percent-encoded because a bare space would end the target in the request line.
  const std::string file = "/v1/files/One%20(1)%20Vantori%20Wrapped.jsonl.txt";
  // The rows also fix which check comes first. A wrong token on an unknown path gives 401, not
  // 404, so the token is judged before the path. A transfer ticket needs no authorization line: an
  // unknown one gives 410, while an empty one is just an unknown path. Offset 27 is one past the
  // 26-byte end and gives 416.
  const Case cases[] = {
      {"manifest", requestFor("/v1/manifest", {auth}), 200, "OK"},
      {"manifest without version", "GET /v1/manifest\r\n" + auth + "\r\n\r\n", 200, "OK"},
      {"manifest with query", requestFor("/v1/manifest?since=2024", {auth}), 200, "OK"},
      {"file", requestFor(file, {auth}), 200, "OK"},
      {"post", "POST /v1/manifest HTTP/1.1\r\n" + auth + "\r\n\r\n", 405, "Method Not Allowed"},
      {"lower-case get", "get /v1/manifest HTTP/1.1\r\n" + auth + "\r\n\r\n", 405, "Method Not Allowed"},
      {"one field", "GET\r\n" + auth + "\r\n\r\n", 405, "Method Not Allowed"},
      {"no token", requestFor("/v1/manifest"), 401, "Unauthorized"},
      {"wrong token", requestFor("/v1/manifest", {"Authorization: Bearer nope"}), 401, "Unauthorized"},
      {"wrong token, unknown path", requestFor("/v2/else", {"Authorization: Bearer nope"}), 401, "Unauthorized"},
      {"unknown path", requestFor("/v2/else", {auth}), 404, "Not Found"},
      {"manifest with slash", requestFor("/v1/manifest/", {auth}), 404, "Not Found"},
      {"unlisted file", requestFor("/v1/files/other.txt", {auth}), 404, "Not Found"},
      {"offset below 0", requestFor(file + "?offset=-1", {auth}), 416, "Range Not Satisfiable"},
      {"offset above size", requestFor(file + "?offset=27", {auth}), 416, "Range Not Satisfiable"},
      {"unknown ticket", requestFor("/v1/transfer/abc"), 410, "Transfer Expired"},
      {"empty ticket", requestFor("/v1/transfer/"), 404, "Not Found"},
  };
  RunningServer running(folder, {"chat-1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = testing::fetch(running.port, c.request);
    // An ASSERT leaves the test at once, which keeps the lines below from reading an empty reply.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->reason, c.reason);
    if (c.status == 200) {
      EXPECT_EQ(reply->headers.at("content-type"), "application/octet-stream");
    } else {
      EXPECT_EQ(reply->headers.size(), 3u);  // only the fixed three
      EXPECT_TRUE(reply->body.empty());
    }
  }
}

TEST_F(PhoneApi, authorizationEdgeCases) {
  struct Case {
    std::string line;
    int status;
  };
  const std::string token = folder.token();
  // The header name matches in any case and white space around the value is dropped, but the value
  // itself is compared strictly: "Bearer" in that case, exactly one space, then the whole token.
  // That is why two spaces or a tab after "Bearer" fail while a tab before it passes.
  const Case cases[] = {
      {"Authorization: Bearer " + token, 200},
      {"AUTHORIZATION: Bearer " + token, 200},
      {"aUtHoRiZaTiOn: Bearer " + token, 200},
      {"Authorization: Bearer " + token + "   \t", 200},
      {"Authorization:\t  Bearer " + token, 200},
      {"Authorization: Bearer " + token + "\xE3\x80\x80", 200},  // ideographic space, a space separator
      {"Authorization: bearer " + token, 401},
      {"Authorization: Bearer  " + token, 401},
      {"Authorization: Bearer\t" + token, 401},
      {"Authorization : Bearer " + token, 401},
      {"Authorization: Bearer " + token + "x", 401},
      {"Authorization: Bearer " + token.substr(1), 401},
      {"Authorization: " + token, 401},
      {"Authorization: Bearer", 401},
      {"Authorization:", 401},
  };
  RunningServer running(folder, {"chat-1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto reply = testing::fetch(running.port, requestFor("/v1/manifest", {c.line}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
  }
}

// Sends the right and the wrong token in one request, in both orders. The last line decides even
// when its name is spelled in lower case, so the two are recognised as the same header.
TEST_F(PhoneApi, laterAuthorizationLineWins) {
  RunningServer running(folder, {"chat-1"});
  const auto rightLast =
      testing::fetch(running.port, requestFor("/v1/manifest", {"Authorization: Bearer nope", bearer(folder.token())}));
  const auto wrongLast =
      testing::fetch(running.port, requestFor("/v1/manifest", {bearer(folder.token()), "authorization: Bearer nope"}));
  ASSERT_TRUE(rightLast && wrongLast);
  EXPECT_EQ(rightLast->status, 200);
  EXPECT_EQ(wrongLast->status, 401);
}

TEST_F(PhoneApi, manifestBodyIsSealedSortedCompactJsonOverTheWholeTarget) {
  folder.addChat("chat-3", "Zed (3) Vantori Wrapped.jsonl.txt", "z", std::string("Ünïcode / Zed"), 1, "E/3");
  // The two times are one second apart and set before the server starts, giving 14:07:09 and
  // 14:07:10 in the "updated" fields.
  folder.setModified("One (1) Vantori Wrapped.jsonl.txt", 1'709'647'629);
  folder.setModified("Zed (3) Vantori Wrapped.jsonl.txt", 1'709'647'630);
  RunningServer running(folder, {"chat-1", "chat-3"});
  const std::string target = "/v1/manifest?x=1";
  const auto reply = get(running.port, target);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200);
  // The body is bound to the target it was requested with, query included. Opening it with the
  // bare path must fail even though the key is right.
  EXPECT_FALSE(crypto::open(reply->body, folder.key(), "/v1/manifest").has_value());
  const auto opened = crypto::open(reply->body, folder.key(), target);
  ASSERT_TRUE(opened.has_value());
  // Keys stand in alphabetical order without white space, a slash is written as \/ and non-ASCII
  // letters stay raw UTF-8. The expected title is split after \xAF because the "c" of "code" is a
  // hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(asText(*opened),
            "{\"chats\":["
            "{\"epoch\":\"EPOCH-A\",\"file\":\"One (1) Vantori Wrapped.jsonl.txt\",\"id\":\"chat-1\",\"messages\":2,"
            "\"size\":26,\"title\":\"One\",\"updated\":\"2024-03-05T14:07:09Z\"},"
            "{\"epoch\":\"E\\/3\",\"file\":\"Zed (3) Vantori Wrapped.jsonl.txt\",\"id\":\"chat-3\",\"messages\":1,"
            "\"size\":1,\"title\":\"\xC3\x9Cn\xC3\xAF" "code \\/ Zed\",\"updated\":\"2024-03-05T14:07:10Z\"}"
            "]}");
  // Sealing adds 28 bytes to the plaintext, whatever its length.
  EXPECT_EQ(reply->body.size(), opened->size() + 28);
}

// With no chat ids the manifest is still a sealed 200 reply holding an empty list, not an error.
// The file of chat-1 is on disk but gives 404.
TEST_F(PhoneApi, emptyChatSetGivesEmptyManifestAndNoFiles) {
  RunningServer running(folder, {});
  const auto manifest = get(running.port, "/v1/manifest");
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->status, 200);
  EXPECT_EQ(asText(crypto::open(manifest->body, folder.key(), "/v1/manifest").value()), "{\"chats\":[]}");
  const auto file = get(running.port, "/v1/files/One%20(1)%20Vantori%20Wrapped.jsonl.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->status, 404);
}

TEST_F(PhoneApi, phoneSyncIsReportedWithTheTimeAfterAManifestOnly) {
  const std::chrono::system_clock::time_point fixed{std::chrono::seconds(1'800'000'000)};
  // Atomic, so the callback may run on a server thread while the test reads the values.
  std::atomic<int> reports = 0;
  std::atomic<std::int64_t> reported = 0;
  SyncServer::Options options;
  options.clock = std::make_shared<testing::StillClock>(fixed);
  // The callback is installed through the setup function that RunningServer takes, and the fixed
  // clock makes the reported time exactly predictable.
  RunningServer running(folder, {"chat-1"}, options, [&](SyncServer& server) {
    server.onPhoneSync = [&](std::chrono::system_clock::time_point when) {
      reported = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
      ++reports;
    };
  });
  ASSERT_EQ(get(running.port, "/v1/files/One%20(1)%20Vantori%20Wrapped.jsonl.txt")->status, 200);
  ASSERT_EQ(testing::fetch(running.port, requestFor("/v1/manifest"))->status, 401);
  // Neither a file request that succeeds nor a manifest request refused for lack of a token counts
  // as a sync.
  EXPECT_EQ(reports.load(), 0);
  ASSERT_EQ(get(running.port, "/v1/manifest")->status, 200);
  // Read without waiting: the report has to be made by the time the client has the manifest reply.
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(reported.load(), 1'800'000'000);
}

TEST_F(PhoneApi, percentEncodedFileNameIsDecodedBeforeMatching) {
  const std::string name = "Caf\xC3\xA9 & Co #1 (7) Vantori Wrapped.jsonl.txt";
  folder.addChat("chat-7", name, "caf\xC3\xA9\n");
  RunningServer running(folder, {"chat-7"});
  // The name is matched after decoding, but the body is opened with the target in its encoded
  // form, as it was sent.
  const std::string target = "/v1/files/Caf%C3%A9%20%26%20Co%20%231%20(7)%20Vantori%20Wrapped.jsonl.txt";
  const auto reply = get(running.port, target);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(asText(crypto::open(reply->body, folder.key(), target).value()), "caf\xC3\xA9\n");
}

// Both planted files exist, one beside the output folder and one below it, so a 404 can't come
// from a missing file. Names are looked up among the served chats rather than on disk. The name
// ending in %00 would match chat-1 if it were cut at the zero byte, and %ZZ is not a valid escape.
TEST_F(PhoneApi, namesWithSeparatorsOrDotsReachNothingOutsideTheManifest) {
  {
    std::ofstream secret(folder.root() / "secret.txt");
    secret << "secret";
  }
  std::filesystem::create_directories(folder.output() / "sub");
  {
    std::ofstream inner(folder.output() / "sub" / "inner.txt");
    inner << "inner";
  }
  RunningServer running(folder, {"chat-1"});
  for (const std::string target :
       {"/v1/files/..%2Fsecret.txt", "/v1/files/../secret.txt", "/v1/files/%2E%2E/secret.txt", "/v1/files/sub/inner.txt",
        "/v1/files/sub%2Finner.txt", "/v1/files/%2Fetc%2Fpasswd", "/v1/files/..", "/v1/files/", "/v1/files/.",
        "/v1/files/One%20(1)%20Vantori%20Wrapped.jsonl.txt%00", "/v1/files/%ZZ"}) {
    SCOPED_TRACE(target);
    const auto reply = get(running.port, target);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 404);
  }
}

TEST_F(PhoneApi, offsetsSelectTheChunkStart) {
  struct Case {
    std::string query;
    int status;
    std::int64_t offset;
  };
  // A value that isn't a number, or is too large for one, counts as 0 and the file is sent from
  // the start. A number outside 0 to 26 gives 416. The parameter name is case-sensitive, and the
  // first of two offsets wins. Offset 26 is allowed and gives an empty chunk.
  const Case cases[] = {
      {"", 200, 0},
      {"?offset=5", 200, 5},
      {"?offset=+5", 200, 5},
      {"?offset=letters", 200, 0},
      {"?offset=", 200, 0},
      {"?offset", 200, 0},
      {"?Offset=5", 200, 0},
      {"?offset=%205", 200, 0},
      {"?offset=5&offset=2", 200, 5},
      {"?other=1&offset=3", 200, 3},
      {"?offset=26", 200, 26},
      {"?offset=-1", 416, 0},
      {"?offset=27", 416, 0},
      {"?offset=99999999999999999999", 200, 0},
  };
  RunningServer running(folder, {"chat-1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string target = "/v1/files/One%20(1)%20Vantori%20Wrapped.jsonl.txt" + c.query;
    const auto reply = get(running.port, target);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(reply->headers.at("x-offset"), std::to_string(c.offset));
    EXPECT_EQ(reply->headers.at("x-file-size"), "26");
    EXPECT_EQ(reply->headers.at("x-epoch"), "EPOCH-A");
    const auto opened = crypto::open(reply->body, folder.key(), target);
    ASSERT_TRUE(opened.has_value());
    // For offset 26 substr starts exactly at the end, which is allowed and yields an empty string.
    EXPECT_EQ(asText(*opened), kOneText.substr(static_cast<std::size_t>(c.offset)));
  }
}

TEST_F(PhoneApi, fileLargerThanOneChunkIsReassembledByteForByte) {
  // Two full chunks of 4,194,304 bytes and a rest of 12,345, so the requests start at 0, 4194304
  // and 8388608 and the third one finishes the file.
  const std::string contents = testing::randomText(2 * 4'194'304 + 12'345, 7);
  folder.addChat("chat-big", "big.txt", contents, std::string("Big"), 3, "EPOCH-B");
  RunningServer running(folder, {"chat-big"});
  std::string received;
  int chunks = 0;
  while (true) {
    const std::string target = "/v1/files/big.txt?offset=" + std::to_string(received.size());
    const auto reply = get(running.port, target);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200);
    ASSERT_EQ(reply->headers.at("x-offset"), std::to_string(received.size()));
    const auto opened = crypto::open(reply->body, folder.key(), target);
    ASSERT_TRUE(opened.has_value());
    ASSERT_LE(opened->size(), 4'194'304u);
    received += asText(*opened);
    ++chunks;
    if (std::to_string(received.size()) == reply->headers.at("x-file-size")) break;
    // An empty chunk before the end would repeat the same offset forever.
    ASSERT_FALSE(opened->empty());
  }
  EXPECT_EQ(chunks, 3);
  EXPECT_TRUE(received == contents);
}

TEST_F(PhoneApi, pairingKeyOfTheWrongLengthGivesServerError) {
  // The token stays valid and only the key is unusable, with 10 bytes. The request therefore
  // passes authorization and fails with 500 when the reply has to be sealed, without sending a
  // body.
  folder.writePairing(folder.token(), std::vector<std::uint8_t>(10, 1));
  RunningServer running(folder, {"chat-1"});
  for (const std::string target : {"/v1/manifest", "/v1/files/One%20(1)%20Vantori%20Wrapped.jsonl.txt"}) {
    SCOPED_TRACE(target);
    const auto reply = get(running.port, target);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->reason, "Server Error");
    EXPECT_TRUE(reply->body.empty());
  }
}

TEST_F(PhoneApi, undecodablePairingFileIsReplacedAndItsTokenNoLongerWorks) {
  const std::string oldToken = folder.token();
  {
    std::ofstream broken(folder.support() / "pairing.json", std::ios::trunc);
    // The JSON is well formed and still holds the old token, but the key can't be decoded. One bad
    // field discards the whole pairing, so the old token gets 401.
    broken << "{\"token\":\"" << oldToken << "\",\"key\":\"not base64!\"}";
  }
  RunningServer running(folder, {"chat-1"});
  const auto reply = get(running.port, "/v1/manifest");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  // The replacement file may be read and written by its owner alone.
  EXPECT_EQ(std::filesystem::status(folder.support() / "pairing.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(PhoneApi, updateChangesWhatLaterRequestsSee) {
  folder.addChat("chat-2", "two.txt", "two");
  RunningServer running(folder, {"chat-1"});
  ASSERT_EQ(get(running.port, "/v1/files/two.txt")->status, 404);
  // Replaces the served set while the server runs: chat-2 becomes reachable and chat-1 stops being
  // so, without a restart.
  running.server->update({"chat-2"}, folder.output());
  EXPECT_EQ(get(running.port, "/v1/files/two.txt")->status, 200);
  EXPECT_EQ(get(running.port, "/v1/files/One%20(1)%20Vantori%20Wrapped.jsonl.txt")->status, 404);
}

}  // namespace
}  // namespace vantori
