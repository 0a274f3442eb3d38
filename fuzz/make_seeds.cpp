// Writes the seed corpus of every fuzz harness: vantori-fuzz-seeds <folder> makes <folder>/<harness>/
// with a few real inputs each (heads for every route, real state and pairing files, vCards as
// address books export them, Messages databases of every schema). Exit status 1 on failure.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/transfer_link.h"
#include "export/export_state.h"
#include "fuzz/fuzz_support.h"
#include "platform/crypto.h"
#include "sample/backup_builder.h"
#include "sample/messages_db_builder.h"
#include "storage/pairing.h"
#include "storage/pairing_store.h"

namespace fs = std::filesystem;
using namespace vantori;
using namespace vantori::testing;

namespace {

// Gives one harness its folder and numbers the inputs written there. Each function ending in Seeds
// opens a Corpus, then either passes finished bytes to add() or takes a path from next() for
// SQLite to write. Inputs that a harness reads through FuzzedDataProvider are put together with
// Tail, which lays the numbers out behind the raw bytes. main runs these functions one after
// another, and a failure in any of them travels up to it as an exception.
class Corpus {
 public:
  Corpus(const fs::path& root, const char* harness) : folder_(root / harness) { fs::create_directories(folder_); }

  // Shares count_ with next(), so written and reserved names never collide within one Corpus. The
  // number is raised before use, which makes the first name seed-1.
  void add(std::string_view bytes) { fuzzing::writeFile(folder_ / ("seed-" + std::to_string(++count_)), bytes); }
  void add(const std::vector<std::uint8_t>& bytes) {
    add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Only reserves a name: the caller must create the file itself. It is for databases, which
  // SQLite has to write at a path.
  fs::path next() { return folder_ / ("seed-" + std::to_string(++count_)); }

 private:
  fs::path folder_;
  int count_ = 0;
};

void routeSeeds(const fs::path& root) {
  Corpus corpus(root, "route");
  // These pieces start with a line break instead of ending with one, so they can follow a request
  // line in any combination. The finished heads therefore have no closing blank line.
  const std::string auth = "\r\nAuthorization: Bearer " + std::string(fuzzing::kServedToken);
  const std::string host = "\r\nHost: 192.168.1.20:8765\r\nAccept: */*\r\nUser-Agent: Phone/1.0";
  // Besides plain requests, the list holds near misses. "%2541" becomes "%41" when decoded once
  // but "A" when decoded twice; "..%2F" hides a slash inside a name; offset appears twice, once
  // negative; and the last head carries a wrong token under a lower-case header name before the
  // right one.
  const std::string heads[] = {
      "GET /v1/manifest HTTP/1.1" + host + auth,
      "GET /v1/manifest?since=2024-06-01 HTTP/1.1" + auth,
      "GET /v1/files/one.txt HTTP/1.1" + host + auth,
      "GET /v1/files/one.txt?offset=20 HTTP/1.1" + auth,
      "GET /v1/files/one.txt?offset=-1&offset=3 HTTP/1.1" + auth,
      "GET /v1/files/Two%20%C3%A9%20(2)%20Vantori%20Wrapped.jsonl.txt?offset=512 HTTP/1.1" + auth,
      "GET /v1/files/Per%20cent%20%2541%20%26%20more%3F.txt HTTP/1.1" + auth,
      "GET /v1/files/empty.txt?offset=0 HTTP/1.1" + auth,
      "GET /v1/files/..%2Foutside.txt HTTP/1.1" + auth,
      "GET /v1/files/hidden.txt HTTP/1.1" + auth,
      "GET /v1/transfer/" + std::string(fuzzing::kLiveTicket) + " HTTP/1.1" + host,
      "GET /v1/transfer/" + std::string(fuzzing::kExpiredTicket) + " HTTP/1.1",
      "GET /v1/transfer/" + std::string(fuzzing::kMissingFileTicket) + "?x=1 HTTP/1.1",
      "POST /v1/manifest HTTP/1.1\r\nContent-Length: 0" + auth,
      "GET /v1/manifest HTTP/1.1" + host,
      "GET /nowhere HTTP/1.1" + auth,
      "GET /v1/manifest HTTP/1.1\r\nauthorization:   Bearer wrong  \r\nAuthorization: Bearer " +
          std::string(fuzzing::kServedToken),
  };
  for (const std::string& head : heads) corpus.add(head);
}

// What a FuzzedDataProvider takes from the end of an input, in the order it takes it: each value
// big-endian in `bytes` bytes, as ConsumeIntegralInRange reads it (value less the range's start).
class Tail {
 public:
  // `bytes` must match what the reader will take, which follows from the size of its range: one
  // byte for a span up to 255, two up to 65,535. A wrong width shifts every later value. Higher
  // bits that do not fit are dropped.
  Tail& put(std::uint64_t value, int bytes) {
    // The highest byte goes first, because the reader shifts in each byte it takes from the end.
    // put(0x1234, 2) stores 12 34, after() writes 34 12, and the reader takes 12 and then 34.
    for (int i = bytes - 1; i >= 0; --i) consumed_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  // `front` followed by the tail, laid out so that it is taken in the order put.
  std::string after(std::string_view front) const { return std::string(front) + std::string(consumed_.rbegin(), consumed_.rend()); }

 private:
  // Kept in reading order, first byte taken first. Only after() reverses it, so calls to put() can
  // follow the harness's own order of reads.
  std::string consumed_;
};

// Each input is the stream, followed by the numbers to be read from the end: the filler in two
// bytes, the number of reads in one, then every read size in two.
void headBufferSeeds(const fs::path& root) {
  Corpus corpus(root, "head_buffer");
  const std::string head = "GET /v1/manifest HTTP/1.1\r\nHost: 192.168.1.20:8765\r\nAuthorization: Bearer " +
                           std::string(fuzzing::kServedToken) + "\r\n\r\n";
  struct Seed {
    // Stored as a number only, so even 32,760 of it costs two bytes in the seed.
    std::size_t filler;
    // Must hold at least one size and no zeros: the count and the sizes are stored less one, and a
    // zero would wrap around.
    std::vector<std::size_t> reads;
    std::string stream;
  };
  // The same head comes in one large read, byte by byte and in uneven pieces, and others sit
  // around 16,384 bytes: a filler of 16,364 plus 12 bytes of stream gives 16,376, just below,
  // while 16,384 plus 4 lies just above. The last two hold invalid UTF-8 with an end that lacks
  // its final line feed, and broken mixtures of CR and LF before a real blank line.
  const Seed seeds[] = {
      {0, {16'384}, head},
      {0, {1}, head},
      {0, {3, 1}, head + "body after the head"},
      {16'384 - 20, {16'384, 7}, "X-Pad: p\r\n\r\n"},
      {16'384, {16'384, 16'384}, "\r\n\r\n"},
      {16'384, {16'384, 1}, "p\r\n\r\n"},
      {32'760, {16'384}, "\r\n\r\n"},
      {0, {2}, "GET /\xFF\xC3\x28 HTTP/1.1\r\n\r"},
      {0, {5, 5, 5}, "A\r\nB\r\n\rC\n\r\nD\r\n\r\n"},
  };
  for (const Seed& seed : seeds) {
    Tail tail;
    tail.put(seed.filler, 2).put(seed.reads.size() - 1, 1);
    // Reads of {3, 1} with no filler are put as 00 00, 01, 00 02, 00 00, so the file ends with 00
    // 00 02 00 01 00 00.
    for (const std::size_t read : seed.reads) tail.put(read - 1, 2);
    corpus.add(tail.after(seed.stream));
  }
}

// Responses as the server writes them: the status line, the fixed headers, the route's, the body.
std::string reply(const std::string& status, const std::string& headers, std::string_view body, bool withLength = true) {
  std::string text = "HTTP/1.1 " + status + "\r\n";
  // Without this line only the closing of the connection marks the end of the body.
  if (withLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // `headers` must be empty or consist of whole lines that each end in CRLF, because the CRLF
  // added after it is the blank line that starts the body.
  return text + "Connection: close\r\nCache-Control: no-store\r\n" + headers + "\r\n" + std::string(body);
}

void httpReplySeeds(const fs::path& root) {
  Corpus corpus(root, "http_reply");
  const std::string type = "Content-Type: application/octet-stream\r\n";
  corpus.add(reply("200 OK", type + "X-File-Size: 700\r\nX-Offset: 512\r\nX-Epoch: E-2\r\n", "sealed body"));
  corpus.add(reply("200 OK", type + "Content-Disposition: attachment; filename=\"Vantori-History.txt\"\r\n", ""));
  for (const char* status : {"401 Unauthorized", "404 Not Found", "410 Transfer Expired", "416 Range Not Satisfiable",
                             "500 Internal Server Error"}) {
    corpus.add(reply(status, "", ""));
  }
  // The same header twice, in different case and with tabs and spaces around the value, in a reply
  // that gives no length.
  corpus.add(reply("200 OK", "x-odd:\t spaced value \t\r\nX-ODD: later wins\r\n", "no length", false));
  // No reason phrase, a lower-case header name and a length with leading zeros, which still
  // matches the seven bytes of the body.
  corpus.add("HTTP/1.0 204\r\ncontent-length: 007\r\n\r\n0123456");
  // The length is 2 to the power of 64, one more than an unsigned 64-bit integer can hold.
  corpus.add("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n");
}

// A transfer reply sealed as the server seals it: under the link's key, the target as associated data.
std::string sealedReply(std::string_view plaintext, bool withLength) {
  const std::vector<std::uint8_t> bytes(plaintext.begin(), plaintext.end());
  // The reply can be opened only with the same key and the same ticket's target, so both come from
  // the constants in the fuzzing support code. A change to either means the seeds have to be
  // written again.
  const auto sealed = crypto::seal(bytes, fuzzing::transferKey(), transferTarget(fuzzing::kTransferTicket));
  if (!sealed) throw std::runtime_error("cannot seal a seed reply");
  // The length counts the sealed bytes, not the plaintext. The view into `sealed` stays valid here
  // because reply() copies the body into its own string.
  return reply("200 OK",
               "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
               "filename=\"Vantori-History.txt\"\r\n",
               std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), withLength);
}

void transferReceiveSeeds(const fs::path& root) {
  Corpus corpus(root, "transfer_receive");
  const std::string chat = "{\"id\":1,\"text\":\"hello\"}\n{\"id\":2,\"text\":\"w\xC3\xB6rld\"}\n";
  struct Seed {
    std::string response;
    // Needs at least one entry and none of zero, since the count and each size are stored less
    // one.
    std::vector<std::size_t> pieces;
  };
  // Covers a sealed reply with and without a length, an empty plaintext, a longer one, eight extra
  // bytes after the stated length, plain error replies, and a length above 32 bits with no body
  // behind it.
  const Seed seeds[] = {
      {sealedReply(chat, true), {4096}},
      {sealedReply(chat, false), {1, 7}},
      {sealedReply("", true), {13, 2, 4096}},
      {sealedReply(std::string(3000, 'x'), true), {100}},
      {sealedReply(chat, true) + "trailing", {4096}},
      {reply("410 Transfer Expired", "", ""), {4096}},
      {reply("404 Not Found", "", ""), {2}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 67108892000\r\n\r\n", {4096}},
  };
  for (const Seed& seed : seeds) {
    Tail tail;
    // Pieces of {13, 2, 4096} are put as 2, then 12, 1 and 4095. Unlike the head buffer seeds, no
    // filler comes first.
    tail.put(seed.pieces.size() - 1, 1);
    for (const std::size_t piece : seed.pieces) tail.put(piece - 1, 2);
    corpus.add(tail.after(seed.response));
  }
}

void transferLinkSeeds(const fs::path& root) {
  Corpus corpus(root, "transfer_link");
  std::vector<std::uint8_t> key(32);
  // Runs from 255 down to 162 in steps of three, so no byte repeats and a shifted or reordered key
  // shows.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i * 3);
  corpus.add(transferLink("192.168.1.20", 8765, "AbC-_d0123456789abcdefghijklmnopqrstuvwxyz", key));
  // The host has a percent sign of its own, which must be escaped in a URL, and the port is the
  // highest there is. In base64 the repeated 0xFB gives digits 62 and 63, the two that differ
  // between the standard and the URL-safe alphabet.
  corpus.add(transferLink("fe80::1%eth0", 65535, "t", std::vector<std::uint8_t>(16, 0xFB)));
  corpus.add(transferLink("h\xC3\xB6st", 1, "T_-", std::vector<std::uint8_t>(24, 0x3E)));
  // Written by hand for spellings a reader may meet: capitals in the scheme, leading zeros in the
  // port, host given twice and a fragment.
  corpus.add("VANTORI://Mac-Import?host=10.0.0.2&port=0080&ticket=abc&key=AAAAAAAAAAAAAAAAAAAAAA&host=other#frag");
  // Here the parameters change order and even plain characters are escaped: %31%30 is "10", %2D is
  // a hyphen and %3D is the padding sign.
  corpus.add("vantori://mac-import?port=8765&host=%31%30.0.0.2&ticket=a%2Db&key=AAAAAAAAAAAAAAAAAAAAAA%3D%3D");
  // An extra path, and a port one above the 16-bit range.
  corpus.add("vantori://mac-import/path?host=x&port=65536&ticket=a&key=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

// Journals over the harness's scratch export folder; "@F", "@D", "@I" and "@0".."@8" stand for its
// path, device, inode and the inodes of its entries, as the harness fills them in.
void journalRecoverySeeds(const fs::path& root) {
  Corpus corpus(root, "journal_recovery");
  const std::string anna = "Anna (1) Vantori Wrapped.jsonl.txt", ben = "Ben (2) Vantori Wrapped.jsonl.txt";
  const auto journal = [](const std::string& files, const std::string& folder = "\"@F\"") {
    return "{\"folder\":" + folder + ",\"folderDevice\":@D,\"folderInode\":@I,\"files\":[" + files + "]}";
  };
  // An entry for a file that was added to: it records identity and earlier size. Inode and size
  // are passed as text, so that placeholders and numbers out of range can be written. Nothing is
  // escaped, so names must not contain quotes or backslashes.
  const auto append = [](const std::string& guid, const std::string& name, const std::string& inode,
                         const std::string& sizeBefore, int before = 3, int after = 5) {
    return "{\"guid\":\"" + guid + "\",\"fileName\":\"" + name + "\",\"lastRowIDBefore\":" + std::to_string(before) +
           ",\"lastRowIDAfter\":" + std::to_string(after) + ",\"epochAfter\":\"E-new\",\"device\":@D,\"inode\":" +
           inode + ",\"sizeBefore\":" + sizeBefore + "}";
  };
  // An entry for a file written from scratch: it names the temporary file and has a previous row
  // of 0, but no device, inode or size.
  const auto afresh = [](const std::string& guid, const std::string& name, const std::string& temporary,
                         const std::string& epoch, int after) {
    return "{\"guid\":\"" + guid + "\",\"fileName\":\"" + name + "\",\"temporary\":\"" + temporary +
           "\",\"lastRowIDBefore\":0,\"lastRowIDAfter\":" + std::to_string(after) + ",\"epochAfter\":\"" + epoch + "\"}";
  };
  const std::string temporary = ".vantori-0123456789ab.tmp";
  // What killed runs leave: an append to cut back, a file written afresh to move into place or drop.
  corpus.add(journal(append("g-anna", anna, "@0", "18")));
  corpus.add(journal(afresh("g-ben", ben, temporary, "E-ben", 9)));
  // Two entries in one journal, so recovery has to deal with both kinds in the same run.
  corpus.add(journal(afresh("g-new", "New (5) Vantori Wrapped.jsonl.txt", temporary, "E-new", 4) + "," +
                     append("g-anna", anna, "@0", "9")));
  // Hostile ones: names outside the folder, absolute names, committed files, wrong identities,
  // sizes out of range, special files.
  corpus.add(journal(afresh("g-x", ben, "../outside/victim.txt", "E-x", 1)));
  corpus.add(journal(afresh("g-x", ben, "@F/../top.txt", "E-x", 1)));
  corpus.add(journal(afresh("g-ben", "../outside/victim.txt", temporary, "E-ben", 9)));
  corpus.add(journal(append("g-x", "../outside/victim.txt", "@8", "3")));
  corpus.add(journal(append("g-x", anna, "@0", "5")));
  // The entry from the first seed with another file's inode, so name and identity disagree.
  corpus.add(journal(append("g-anna", anna, "@1", "0")));
  corpus.add(journal(append("g-anna", anna, "@0", "-1")));
  // The largest unsigned 64-bit value, which turns into -1 if it is forced into a signed one.
  corpus.add(journal(append("g-anna", anna, "@0", "18446744073709551615")));
  corpus.add(journal(append("g-anna", anna, "@0", "4096")));
  corpus.add(journal(append("g-x", "fifo", "@5", "0")));
  corpus.add(journal(afresh("g-x", "fifo", ".vantori-zzzzzzzzzzzz.tmp", "E-x", 1)));
  // The temporary names here are other entries of the folder and lack the usual prefix and ending.
  corpus.add(journal(afresh("g-x", "x", "sub", "E-x", 1) + "," + afresh("g-x", "x", "link", "E-x", 1)));
  corpus.add(journal(afresh("g-x", "x", "link-dir/.vantori-aaaaaaaaaaaa.tmp", "E-x", 1)));
  corpus.add(journal(append("g-x", "sub/inner.txt", "@6", "0")));
  corpus.add(journal(afresh("g-x", "x", temporary, "E-x", 1), "\"@F/../outside\""));
  corpus.add("#link\n" + journal(append("g-anna", anna, "@0", "18")));
  corpus.add("#fifo\n");
  corpus.add("#dir\n");
  // Breaks off after the first member, as a half-written journal would.
  corpus.add("{\"folder\":\"@F\"");
}

void attributedBodySeeds(const fs::path& root) {
  Corpus corpus(root, "attributed_body");
  corpus.add(attributedBodyBlob("Hello there"));
  corpus.add(attributedBodyBlob(""));
  // An accented letter, an emoji that needs two UTF-16 units, and U+FFFC, the character that holds
  // an attachment's place in the text. Byte, unit and character counts all differ.
  corpus.add(attributedBodyBlob("Caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBC photo"));
  // Longer than a single byte can count, so the length needs a wider form.
  corpus.add(attributedBodyBlob(std::string(300, 'a')));
  const std::uint8_t odd[] = {0x82, 0x05, 0x00};
  corpus.add(attributedBodyBlob(odd, "short"));
  std::vector<std::uint8_t> cut = attributedBodyBlob("cut off in the middle");
  // Half the blob is dropped, so a reader runs out of data partway through.
  cut.resize(cut.size() / 2);
  corpus.add(cut);
}

void exportStateSeeds(const fs::path& root) {
  Corpus corpus(root, "export_state");
  ExportState state;
  // The values are matched to the fields by position, so reordering the fields of the struct would
  // change what is written here. This chat has every optional value set, the next has none.
  state.chats["iMessage;-;+15551234567"] = {42,     "Anna (7) Vantori Wrapped.jsonl.txt", "Anna", 12, "A1B2",
                                            kFormatVersion, "/home/anna/Documents/Tolvenar", "p:0/GUID-42", 5120};
  state.chats["chat123456"] = {7, "Family \xF0\x9F\x91\xAA (9) Vantori Wrapped.jsonl.txt", std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // value() throws if encoding fails, which ends the run through the handler in main.
  corpus.add(encodeState(state).value());
  corpus.add(encodeState(ExportState{}).value());
  // Whole numbers written as 1.0 and 3e2, a field of unknown name, and the version after the
  // chats.
  corpus.add(R"({"chats":{"a":{"lastRowID":1.0,"fileName":"x","title":null,"messages":3e2,"extra":[1,2]}},"v":1})");
  corpus.add(R"({"chats":{"a":{"lastRowID":"1","fileName":"x"}}})");
  // The row number is the largest signed 64-bit value, and \/ is JSON's escape for a slash, so the
  // name really reads x/y followed by an accented e.
  corpus.add(R"({"chats":{"a":{"lastRowID":9223372036854775807,"fileName":"x\/y\u00e9"}}})");
  // The literals join into one JSON text with five chats: two with ordinary names, one named
  // "dir", and two whose names lead out of the folder.
  corpus.add(R"({"chats":{"g1":{"lastRowID":3,"fileName":"a.txt","title":"Zo\u00eb","messages":3,"epoch":"E"},)"
             R"("g2":{"lastRowID":1,"fileName":"b \u00e9.txt"},"g3":{"lastRowID":1,"fileName":"dir"},)"
             R"("g4":{"lastRowID":1,"fileName":"..\/outside.txt"},"g5":{"lastRowID":1,"fileName":".."}}})");
}

void pairingSeeds(const fs::path& root) {
  Corpus corpus(root, "pairing_store");
  Pairing pairing{"Qm9vb1-_token_abcdefgh", std::vector<std::uint8_t>(32)};
  // The sum wraps at 256: the first byte is 251 and the second 288 - 256 = 32. As 37 is odd, all
  // 32 bytes differ.
  for (std::size_t i = 0; i < pairing.key.size(); ++i) pairing.key[i] = static_cast<std::uint8_t>(i * 37 + 251);
  corpus.add(PairingStore::encode(pairing).value());
  corpus.add(R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","token":"t\/k","created":"2024"})");
  // The blank and the exclamation mark are not base64 characters.
  corpus.add(R"({"token":"t","key":"not base64!"})");
  corpus.add(R"({"token":1,"key":""})");
}

void vcardSeeds(const fs::path& root) {
  Corpus corpus(root, "vcard");
  // The photo's second line begins with a space, so it continues the value although it reads
  // END:VCARD. Only the line after it closes the card.
  const std::string apple =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Apple Inc.//iPhone OS 17.0//EN\r\nN:Appleseed;Johnny;;;\r\n"
      "FN:Johnny Appleseed\r\nORG:Apple Inc.;\r\nitem1.TEL;type=CELL;type=VOICE;type=pref:+1 (555) 123-4567\r\n"
      "item1.X-ABLabel:mobile\r\nEMAIL;type=INTERNET;type=HOME:johnny@example.com\r\n"
      "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD\r\n END:VCARD\r\nEND:VCARD\r\n";
  corpus.add(apple);
  // A trailing equals sign joins lines only in quoted-printable values. The e-mail value is not
  // one, so the N line after it stays separate, while the N value itself continues with "en". Its
  // =FC=DF is Latin-1, unlike the UTF-8 of the first name.
  corpus.add(
      "BEGIN:VCARD\nVERSION:2.1\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen;;;\n"
      "TEL;CELL;PREF:+49 170 1234567\nTEL;HOME:030/123456\nEMAIL;INTERNET:j=\n"
      "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Gr=FC=DF=\nen;;;;\nEND:VCARD\n");
  // Commas appear quoted, escaped and inside a parameter. Unfolding NOTE removes one of its two
  // spaces and keeps the other. A second card follows that never ends.
  corpus.add(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Doe;Jane;;;\r\nORG:\"Example, Ltd.\"\r\nTEL;VALUE=uri;TYPE=\"voice,cell\":tel:+1-555-0100\r\n"
      "EMAIL;PREF=1:jane\\,doe@example.org\r\nNOTE:folded\r\n  line\r\nEND:VCARD\r\nBEGIN:VCARD\r\nORG:No End Inc.\r\n");
  // The byte order mark of little-endian UTF-16. Adding a zero byte after each character is a full
  // conversion only because the card is pure ASCII.
  std::string utf16 = "\xFF\xFE";
  for (const char c : std::string("BEGIN:VCARD\r\nN:Lee;Kim\r\nTEL:+82 10 1234 5678\r\nEND:VCARD\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  corpus.add(utf16);
}

void urlSeeds(const fs::path& root) {
  Corpus corpus(root, "url");
  // Addresses come first, with an escaped slash, a malformed %ZZ and an escaped plus sign. Then
  // come bare numbers: both ends of the signed 64-bit range and one with many leading zeros. The
  // last text decodes to a euro sign and the first half of a two-byte character.
  for (const char* text : {"http://x/v1/files/a%20b.txt?offset=12&x&=y",
                           "http://[::1]:8765/v1/manifest?since=1#frag",
                           "vantorisync://transfer?host=192.168.1.20&port=8765&ticket=AbC-_d&key=AAEC%2B%2F",
                           "/v1/files/Caf%C3%A9%2Fx%ZZ.txt?offset=%2B5", "-9223372036854775808", "+9223372036854775807",
                           "00000000000000000000042", "%E2%82%AC%C3"}) {
    corpus.add(text);
  }
}

void nameSeeds(const fs::path& root) {
  Corpus corpus(root, "names");
  // Digits that are not ASCII (Arabic-Indic, keycaps, a fraction, a Roman numeral), an emoji
  // family held together by joiners, characters that Windows forbids in file names, and control
  // characters mixed with invisible and wide spaces.
  for (const char* text : {"+1 (555) 123-4567 ext 89", "Someone@Example.COM",
                           "\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9\xD9\xA1\xD9\xA2",
                           "1\xEF\xB8\x8F\xE2\x83\xA3 2\xE2\x83\xA3 \xC2\xBD \xE2\x85\xA7",
                           "Family \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 / Chat: \"best\" <3>",
                           "\t Trip\x01\x7F\xC2\x85 \xE2\x80\x8B* planning?\xE3\x80\x80 "}) {
    corpus.add(text);
  }
  std::string longTitle;
  // Each round adds nine bytes, 1,080 in all. A cut at 255 bytes, a common limit for file names,
  // falls between characters but inside the 29th cluster: 28 * 9 = 252, plus 3.
  for (int i = 0; i < 120; ++i) longTitle += "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7";  // a three-code-point cluster
  corpus.add(longTitle);
}

// A fixture database with a few chats: one-to-one and group, reactions, replies, attachments.
void writeFixture(const fs::path& file, Schema schema) {
  MessagesDbBuilder db(file, schema);
  const std::int64_t anna = db.addHandle("+15551234567");
  const std::int64_t ben = db.addHandle("ben@example.com");
  const std::int64_t one = db.addChat({.identifier = "+15551234567", .style = 45});
  db.join(one, anna);
  const std::int64_t group = db.addChat({.displayName = "Trip", .style = 43});
  db.join(group, anna);
  db.join(group, ben);
  // Dates come in two units within one chat: seconds here, nanoseconds in the next message.
  // Divided by a billion, that one is 700,000,100, so it is 100 seconds later.
  const std::int64_t hello = db.addMessage(one, {.date = 700'000'000, .handleID = anna, .text = "Hello"});
  db.addMessage(one, {.date = 700'000'100'000'000'000, .fromMe = true,
                      .attributedBody = attributedBodyBlob("Only in the body \xEF\xBF\xBC")});
  // A reaction points to its target by GUID behind a "p:0/" prefix, while the reply below uses the
  // bare GUID. The target must be added first, as both need its row.
  db.addMessage(one, {.date = 700'000'200, .handleID = anna, .associatedType = 2000,
                      .associatedGuid = "p:0/" + db.messageGuid(hello)});
  db.addMessage(one, {.date = 700'000'300, .handleID = anna, .text = "Reply", .threadOriginatorGuid = db.messageGuid(hello)});
  const std::int64_t photo = db.addMessage(group, {.date = 700'000'400, .handleID = ben, .hasAttachments = true});
  // The message is marked as having attachments under every schema, but rows can be added only
  // where the tables exist.
  if (schema != Schema::NoAttachmentTables) {
    db.addAttachment(photo, "image/jpeg");
    db.addAttachment(photo, "application/pdf");
  }
  db.addMessage(group, {.date = 700'000'500, .handleID = ben, .text = "bad \xFF utf8"});
}

// Rewrites a database with the smallest page size, so that mutations stay cheap.
void compact(const fs::path& file) {
  sqlite3* handle = nullptr;
  // Without the create flag, a missing file is an error and not a new empty database.
  const int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  // Takes ownership before the result is checked, because SQLite usually returns a handle even
  // when opening fails. That handle must be closed, and it supplies the error text below.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(handle, &sqlite3_close);
  // An existing database takes on a new page size only when VACUUM rebuilds it, so the order of
  // the two statements matters.
  if (rc != SQLITE_OK || sqlite3_exec(handle, "PRAGMA page_size = 512; VACUUM;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot compact " + file.string() + ": " + sqlite3_errmsg(handle));
  }
}

void messagesDbSeeds(const fs::path& root) {
  Corpus corpus(root, "messages_db");
  for (const Schema schema : kAllSchemas) {
    const fs::path file = corpus.next();
    // The builder is destroyed when this returns, before compact() opens the same file.
    writeFixture(file, schema);
    compact(file);
  }
}

// Raw bytes of `file`.
std::string bytesOf(const fs::path& file) {
  // A file that cannot be opened gives an empty string, not an exception.
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void backupIndexSeeds(const fs::path& root) {
  Corpus corpus(root, "backup_index");
  // Real indexes: with the Messages database, its WAL and the address book; with none of them.
  const fs::path stored = fuzzing::scratch() / "stored.db";
  // One small file serves as the content of every entry, since only the index becomes a seed.
  fuzzing::writeFile(stored, "stored file");
  for (const bool full : {true, false}) {
    const fs::path device = fuzzing::scratch() / (full ? "index-full" : "index-empty");
    {
      // Lives in a block of its own so that it is gone before compact() rewrites the index.
      BackupBuilder backup(device);
      backup.folder("HomeDomain", "Library/SMS");
      if (full) {
        backup.store("HomeDomain", "Library/SMS/sms.db", stored);
        backup.store("HomeDomain", "Library/SMS/sms.db-wal", stored);
        backup.store("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", stored);
        // Has the path of the Messages database but another domain, so a lookup by path alone
        // would find two rows.
        backup.store("MediaDomain", "Library/SMS/sms.db", stored);
      }
    }
    compact(device / "Manifest.db");
    corpus.add(bytesOf(device / "Manifest.db"));
  }
  // Rows for the harness to make an index of: FuzzedDataProvider input, taken from the end.
  Tail rows;
  rows.put(3, 1);
  // Three rows: sms.db as a file (usual names, flags 1, a lower-case fileID as text), the WAL as a
  // folder row (flags 2), the address book with an upper-case fileID.
  for (const auto& [path, flags, kind] : {std::tuple{0, 0, 0}, std::tuple{1, 1, 0}, std::tuple{3, 0, 1}}) {
    // Eight bytes per row, six here and two below. They are mostly choices rather than the values
    // themselves: flags 0 stands for 1, and flags 1 for 2.
    rows.put(0, 1).put(0, 1).put(0, 1).put(static_cast<std::uint64_t>(path), 1).put(1, 1).put(static_cast<std::uint64_t>(flags), 1);
    rows.put(static_cast<std::uint64_t>(kind), 1).put(0, 1);
  }
  std::string fileIDs;
  // The cast keeps the low eight bits, giving 60 different bytes. Together with the count and
  // three rows of eight, the seed is 85 bytes long.
  for (int i = 0; i < 60; ++i) fileIDs += static_cast<char>(i * 37 + 11);
  corpus.add(rows.after(fileIDs));
}

void phoneAddressBookSeeds(const fs::path& root) {
  Corpus corpus(root, "phone_address_book");
  const fs::path file = corpus.next();
  // Four people: one complete, one with only an organization and a phone, one with invalid UTF-8
  // and an empty address, and one with nothing at all.
  writeAddressBook(file, {{.first = "Anna", .last = "Berg", .phones = {"+46 70 123 45 67", "08-123 45"},
                           .emails = {"anna@example.se"}},
                          {.organization = "Caf\xC3\xA9 \xF0\x9F\x98\x80 Ltd", .phones = {"+1 (555) 010-9999"}},
                          {.first = "Bad \xFF UTF-8", .emails = {"a@b.c", ""}},
                          {}});
  compact(file);
  const fs::path empty = corpus.next();
  writeAddressBook(empty, {});
  compact(empty);
  // People and values for the harness to make a book of (FuzzedDataProvider input, from the end;
  // texts from the front, each ended by a backslash and a letter): two people, three values, the
  // last for nobody.
  Tail rows;
  rows.put(2, 1);
  // Row numbers are stored less the start of their range, which is -2, so person 1 is written as
  // 3.
  for (const std::uint64_t rowID : {1, 2}) rows.put(1, 1).put(rowID + 2, 1).put(1, 1).put(0, 1).put(1, 1);
  rows.put(3, 1);
  for (const auto& [recordID, property] : {std::pair{1, 3}, std::pair{2, 4}, std::pair{8, 3}}) {
    // Record and property have different offsets: the pair {1, 3} is stored as 3 and 1. Record 8
    // belongs to neither person.
    rows.put(1, 1).put(static_cast<std::uint64_t>(recordID + 2), 1).put(1, 1).put(static_cast<std::uint64_t>(property - 2), 1);
    rows.put(1, 1);
  }
  // In the source, \\n is a backslash and the letter n, not a line break. The texts must stay in
  // the order they are taken: those of the people, then one for each value.
  corpus.add(rows.after("Anna\\nBerg AB\\nZo\xC3\xAB\\nx\\n+46 70 123\\na@b.c\\nnobody\\n"));
}

void plistSeeds(const fs::path& root) {
  Corpus corpus(root, "plist");
  // The three plists of a real device folder, binary and XML, encrypted and not.
  for (const bool encrypted : {false, true}) {
    const fs::path device = fuzzing::scratch() / (encrypted ? "plist-encrypted" : "plist-plain");
    // Must outlive the reads below, so it is declared in the same block as the loop.
    const BackupBuilder backup(device, encrypted);
    for (const char* name : {"Manifest.plist", "Info.plist", "Status.plist"}) {
      std::ifstream in(device / name, std::ios::binary);
      corpus.add(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
  }
  corpus.add(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>IsEncrypted</key><true/>"
      "<key>Lockdown</key><dict><key>ProductVersion</key><string>17.5</string></dict></dict></plist>\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage returns 2, which keeps it apart from the 1 of a failed run.
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantori-fuzz-seeds FOLDER\n");
    return 2;
  }
  try {
    const fs::path root = argv[1];
    // The functions share no data, and those that use the scratch folder give their entries
    // different names. The first exception skips the rest, but seeds already written stay in
    // place.
    routeSeeds(root);
    headBufferSeeds(root);
    httpReplySeeds(root);
    transferReceiveSeeds(root);
    transferLinkSeeds(root);
    journalRecoverySeeds(root);
    backupIndexSeeds(root);
    phoneAddressBookSeeds(root);
    attributedBodySeeds(root);
    exportStateSeeds(root);
    pairingSeeds(root);
    vcardSeeds(root);
    urlSeeds(root);
    nameSeeds(root);
    messagesDbSeeds(root);
    plistSeeds(root);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantori-fuzz-seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
