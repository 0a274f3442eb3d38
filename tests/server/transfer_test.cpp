// One-chat transfer tickets: issued by the server, fetched over real connections on 127.0.0.1.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/crypto.h"
#include "tests/server/server_fixture.h"

namespace vantori {
namespace {

using namespace std::chrono_literals;
using testing::asText;
using testing::requestFor;
using testing::RunningServer;
using testing::ServedFolder;

// The ö is given as its two UTF-8 bytes, so the comparisons with a served body work on bytes and
// would notice any re-encoding on the way.
const std::string kChatText = "{\"text\":\"hello\"}\n{\"text\":\"w\xC3\xB6rld\"}\n";
// The real file name never goes into a request here: the ticket stands for it, and the reply
// offers a different name for the download.
const std::string kFile = "Chat (4) Vantori Wrapped.jsonl.txt";

// A clock that tests move by hand.
struct ManualClock final : Clock {
  // Atomic because the server reads the time on its own thread while the test moves it.
  std::atomic<std::int64_t> milliseconds{1'700'000'000'000};
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds(milliseconds.load())};
  }
  // Not owned: the test keeps the clock alive beyond the server.
  std::shared_ptr<const Clock> source() const { return std::shared_ptr<const Clock>(std::shared_ptr<const Clock>(), this); }
  void advance(std::chrono::milliseconds by) { milliseconds += by.count(); }
};

// Each test gets a new folder with one chat and starts its own server in the test body, since the
// served chats and the options differ. The server is a local and the folder a member, so the
// server is gone before the files are.
class OneChatTransfer : public ::testing::Test {
 protected:
  OneChatTransfer() { folder.addChat("chat-4", kFile, kChatText, std::string("Chat")); }

  // The suffix is put directly behind the ticket and must bring its own separator. With the
  // default empty headers the request carries no Authorization, the same form that gets 401 from
  // /v1/manifest.
  std::optional<HttpReply> fetchTicket(std::uint16_t port, const std::string& ticket, const std::string& suffix = "",
                                       const std::vector<std::string>& headers = {}) {
    return testing::fetch(port, requestFor("/v1/transfer/" + ticket + suffix, headers));
  }

  ServedFolder folder;
};

TEST_F(OneChatTransfer, issuedTicketFetchesTheFileSealedUnderItsKey) {
  RunningServer running(folder, {"chat-4"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->ticket.size(), 43u);
  EXPECT_EQ(grant->key.size(), 32u);
  const auto reply = fetchTicket(running.port, grant->ticket);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.at("content-type"), "application/octet-stream");
  // The offered name is a fixed one, not kFile, so the plain headers don't show what the chat's
  // file is called.
  EXPECT_EQ(reply->headers.at("content-disposition"), "attachment; filename=\"Vantori-History.txt\"");
  // An exact count makes any added or dropped header fail here, including one that no other line
  // names.
  EXPECT_EQ(reply->headers.size(), 5u);
  // The request path is the third input to opening: key and path must both match what the server
  // sealed with.
  const auto opened = crypto::open(reply->body, grant->key, "/v1/transfer/" + grant->ticket);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(asText(*opened), kChatText);
  // The folder's own key must not open the body. A ticket hands out a key for one transfer and not
  // the one that covers the rest.
  EXPECT_FALSE(crypto::open(reply->body, folder.key(), "/v1/transfer/" + grant->ticket).has_value());
}

TEST_F(OneChatTransfer, noAuthorizationIsNeededAndAWrongOneDoesNotMatter) {
  RunningServer running(folder, {"chat-4"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // A wrong bearer token is the sharper case: a server that checked the header whenever it is
  // present would still pass with none, but would refuse this request.
  const auto reply = fetchTicket(running.port, grant->ticket, "", {"Authorization: Bearer wrong"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(OneChatTransfer, twoTicketsForOneFileDifferAndBothWork) {
  RunningServer running(folder, {"chat-4"});
  const auto first = running.issueTransfer(kFile);
  const auto second = running.issueTransfer(kFile);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->ticket, second->ticket);
  // With separate keys, the holder of one ticket can't open the body fetched with the other,
  // although both carry the same file.
  EXPECT_NE(first->key, second->key);
  for (const auto& grant : {*first, *second}) {
    const auto reply = fetchTicket(running.port, grant.ticket);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200);
    EXPECT_EQ(asText(crypto::open(reply->body, grant.key, "/v1/transfer/" + grant.ticket).value()), kChatText);
  }
}

TEST_F(OneChatTransfer, onlyABodyWrittenWholeIsReportedAsSent) {
  ManualClock clock;
  SyncServer::Options options;
  options.clock = clock.source();
  // Declared before the server, as the clock is, because the server's callback still counts into
  // it until the server has stopped.
  std::atomic<int> sent{0};
  RunningServer running(folder, {"chat-4"}, options, [&](SyncServer& server) { server.onTransferSent = [&] { ++sent; }; });
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // Failures send no chat.
  EXPECT_EQ(fetchTicket(running.port, "not-a-ticket")->status, 410);  // unknown tickets read as expired
  // This is refused for want of authorization, a different failure from the unknown ticket above,
  // and it must not count as a sent chat either.
  EXPECT_EQ(testing::fetch(running.port, requestFor("/v1/manifest", {}))->status, 401);
  EXPECT_EQ(sent.load(), 0);
  // The callback runs before the connection is closed, so the reply's end means it has run.
  EXPECT_EQ(fetchTicket(running.port, grant->ticket)->status, 200);
  EXPECT_EQ(sent.load(), 1);
  // The whole 600 seconds pass at once, so the ticket that has just worked is refused. The count
  // staying at 1 shows that an expired fetch isn't reported.
  clock.advance(600'000ms);
  EXPECT_EQ(fetchTicket(running.port, grant->ticket)->status, 410);
  EXPECT_EQ(sent.load(), 1);
}

TEST_F(OneChatTransfer, ticketExpiresSixHundredSecondsAfterIssue) {
  ManualClock clock;
  SyncServer::Options options;
  options.clock = clock.source();
  RunningServer running(folder, {"chat-4"}, options);
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // One millisecond before the limit the ticket still works. The next step brings its age to
  // exactly 600'000 ms, which already counts as expired: a ticket is good while its age is below
  // the limit, not at it.
  clock.advance(599'999ms);
  EXPECT_EQ(fetchTicket(running.port, grant->ticket)->status, 200);
  clock.advance(1ms);
  const auto expired = fetchTicket(running.port, grant->ticket);
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->status, 410);
  EXPECT_EQ(expired->reason, "Transfer Expired");
  EXPECT_TRUE(expired->body.empty());
  // A ticket issued now still works: expiry is per ticket.
  const auto fresh = running.issueTransfer(kFile);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fetchTicket(running.port, fresh->ticket)->status, 200);
  // Issuing a new ticket for the same file must not bring the old one back to life.
  EXPECT_EQ(fetchTicket(running.port, grant->ticket)->status, 410);
}

TEST_F(OneChatTransfer, randomTicketNeverIssuedGivesExpired) {
  RunningServer running(folder, {"chat-4"});
  // One real ticket exists, so the refusal below comes from looking up the value and not from the
  // server having no tickets at all.
  ASSERT_TRUE(running.issueTransfer(kFile).has_value());
  // The made-up ticket has the length of a real one, so only its value is wrong. The answer is the
  // same as for an expired ticket and doesn't tell whether it ever existed.
  const auto reply = fetchTicket(running.port, std::string(43, 'A'));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 410);
}

TEST_F(OneChatTransfer, emptyTicketOrTrailingSlashGivesNotFound) {
  RunningServer running(folder, {"chat-4"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // A ticket has to be exactly one non-empty path segment. These targets break that shape and get
  // 404 even where they contain a valid ticket, whereas a well-formed but unknown ticket gets 410.
  const std::vector<std::string> targets = {"/v1/transfer/", "/v1/transfer/" + grant->ticket + "/", "/v1/transfer//x",
                                           "/v1/transfer/" + grant->ticket + "/more"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const auto reply = testing::fetch(running.port, requestFor(target));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->reason, "Not Found");
  }
}

TEST_F(OneChatTransfer, queryAfterTheTicketIsNotPartOfItButIsAuthenticated) {
  RunningServer running(folder, {"chat-4"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  const std::string target = "/v1/transfer/" + grant->ticket + "?from=phone";
  const auto reply = testing::fetch(running.port, requestFor(target));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200);
  // The lookup stops at the question mark, but the body is sealed under the whole target as it was
  // sent. Opening it with the bare path therefore fails, and a client must use the exact target it
  // requested.
  EXPECT_FALSE(crypto::open(reply->body, grant->key, "/v1/transfer/" + grant->ticket).has_value());
  EXPECT_EQ(asText(crypto::open(reply->body, grant->key, target).value()), kChatText);
}

TEST_F(OneChatTransfer, fileOfExactlyTheLimitIsServedAndOneByteMoreGetsNoTicket) {
  // The limit is 64 MiB, 64 * 1024 * 1024 = 67'108'864 bytes, and is itself allowed; the second
  // file is one byte over. Sparse files give these sizes without writing the data.
  folder.addSparseChat("chat-limit", "limit.txt", 67'108'864);
  folder.addSparseChat("chat-over", "over.txt", 67'108'865);
  {
    RunningServer running(folder, {"chat-over"});
    EXPECT_FALSE(running.issueTransfer("over.txt").has_value());
  }
  RunningServer running(folder, {"chat-limit"});
  const auto grant = running.issueTransfer("limit.txt");
  ASSERT_TRUE(grant.has_value());
  const auto reply = fetchTicket(running.port, grant->ticket);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200);
  // Sealing adds 28 bytes to the content, so the body is 67'108'892 bytes long. The limit applies
  // to the file and not to the sealed body.
  EXPECT_EQ(reply->body.size(), 67'108'864u + 28u);
  const auto opened = crypto::open(reply->body, grant->key, "/v1/transfer/" + grant->ticket);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size(), 67'108'864u);
  // The holes of a sparse file read as zeros, so checking for zeros compares the whole content
  // without a second 64 MiB buffer.
  EXPECT_TRUE(std::all_of(opened->begin(), opened->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(OneChatTransfer, fileThatShrinksWhileStreamedEndsTheBodyShortOfTheTag) {
  folder.addSparseChat("chat-big", "big.txt", 48 * 1024 * 1024);
  RunningServer running(folder, {"chat-big"});
  const auto grant = running.issueTransfer("big.txt");
  ASSERT_TRUE(grant.has_value());
  // A raw socket is used because the reply will be incomplete, and because nothing is read until
  // readAll(), which holds the server back in the middle of the body.
  testing::TestSocket socket(running.port);
  socket.send(requestFor("/v1/transfer/" + grant->ticket));
  // The server fills the socket buffers and waits for the reader; meanwhile the file shrinks.
  std::this_thread::sleep_for(200ms);
  // Only 1 MiB is left, so whatever the server hasn't read beyond that point is gone while it
  // still owes the rest of 48 MiB.
  std::filesystem::resize_file(folder.output() / "big.txt", 1024 * 1024);
  const testing::TestSocket::Received received = socket.readAll(10s);
  EXPECT_TRUE(received.closed);
  // The length was promised before the file shrank: 50'331'648 + 28 = 50'331'676 bytes. It can't
  // be taken back, so closing early is the only way left to signal the failure.
  ASSERT_NE(received.bytes.find("Content-Length: " + std::to_string(48 * 1024 * 1024 + 28) + "\r\n"),
            std::string::npos);
  const std::size_t bodyStart = received.bytes.find("\r\n\r\n") + 4;
  // Fewer bytes than the plain content arrived, so the body can't be mistaken for a complete
  // sealed one.
  EXPECT_LT(received.bytes.size() - bodyStart, 48u * 1024 * 1024);
  EXPECT_FALSE(parseHttpReply(received.bytes).has_value());
}

TEST_F(OneChatTransfer, fileGrownOverTheLimitAfterIssueGivesNotFound) {
  folder.addSparseChat("chat-limit", "limit.txt", 67'108'864);
  RunningServer running(folder, {"chat-limit"});
  const auto grant = running.issueTransfer("limit.txt");
  ASSERT_TRUE(grant.has_value());
  // One byte over the limit after the ticket was issued: the size is looked at again on each
  // fetch, not just at issue. The ticket itself is still in time, hence 404 and not 410.
  std::filesystem::resize_file(folder.output() / "limit.txt", 67'108'865);
  const auto reply = fetchTicket(running.port, grant->ticket);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
}

TEST_F(OneChatTransfer, ticketKeepsWorkingAfterADownload) {
  RunningServer running(folder, {"chat-4"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // A ticket is not used up by a fetch, so a download that broke off can be repeated until the
  // ticket expires.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fetchTicket(running.port, grant->ticket)->status, 200);
  }
}

TEST_F(OneChatTransfer, ticketsOfAnOlderChatGiveNotFoundAfterUpdate) {
  folder.addChat("chat-5", "five.txt", "five");
  RunningServer running(folder, {"chat-4"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // The file of chat-4 still lies in the folder, but update() has replaced the set of served
  // chats. Holding a ticket doesn't keep a chat available once it is no longer served.
  running.server->update({"chat-5"}, folder.output());
  const auto reply = fetchTicket(running.port, grant->ticket);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
}

TEST_F(OneChatTransfer, noTicketUnlessExactlyOneChatServesTheFile) {
  folder.addChat("chat-5", "five.txt", "five");
  const auto owned = testing::localServer();
  SyncServer& server = *owned;
  struct Case {
    std::string name;
    std::set<std::string> guids;
    std::string file;
    bool issued;
  };
  // A ticket needs one served chat and that chat's own file. With two chats it is refused even
  // though kFile clearly belongs to one of them.
  const Case cases[] = {
      {"no chat", {}, kFile, false},
      {"two chats", {"chat-4", "chat-5"}, kFile, false},
      {"other chat's file", {"chat-5"}, kFile, false},
      {"unknown file", {"chat-4"}, "nothing.txt", false},
      {"the chat's file", {"chat-4"}, kFile, true},
  };
  // The cases share one server, so each also relies on update() replacing the set left by the case
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.update(c.guids, folder.output());
    EXPECT_EQ(testing::issueTransferFor(server, folder.output(), c.guids, c.file).has_value(), c.issued);
  }
}

TEST_F(OneChatTransfer, unreadableFileGivesTransferFailed) {
  RunningServer running(folder, {"chat-4"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // The mode is taken away after the issue, so the ticket is valid and the file is still there.
  // Only opening it fails, which is why 500 is expected and not 404.
  ASSERT_EQ(::chmod((folder.output() / kFile).c_str(), 0), 0);
  // The superuser reads any file, so it serves as an ordinary user meanwhile (every thread follows).
  const bool superuser = ::geteuid() == 0;
  if (superuser) {
    // The ordinary user must be able to pass through the folders, so that nothing but the file's
    // own mode stands in the way.
    for (const auto& path : {folder.root(), folder.support(), folder.output()}) {
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // Only the effective user changes. The real one stays root, which is what allows the switch
    // back.
    ASSERT_EQ(::seteuid(65534), 0);
  }
  const auto reply = fetchTicket(running.port, grant->ticket);
  if (superuser) {
    // Switched back before the reply is checked: a failing ASSERT returns at once and would leave
    // the later tests running as the wrong user.
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->reason, "Transfer Failed");
  EXPECT_TRUE(reply->body.empty());
}

}  // namespace
}  // namespace vantori
