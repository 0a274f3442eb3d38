/*
 * Generates two Messages-style databases through MessagesDbBuilder: a small scripted history and a
 * large pseudo-random one. For the small one, a helper adds a chat with its members, then a Script
 * appends messages in time order and updates the SampleSummary shared by the scripts. Ids returned
 * by earlier calls are the targets of later reactions and replies, so the order of calls matters.
 * The large one takes its random choices from one seeded generator, so adding, removing or moving
 * a draw changes what is generated after it.
 */
#include "sample/sample_messages_db.h"

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sample/messages_db_builder.h"

namespace vantori::testing {
namespace {

constexpr std::int64_t kNanos = 1'000'000'000;
constexpr const char* kObject = "\xEF\xBF\xBC";  // U+FFFC, where Messages puts an inline attachment

// The handles are also lookup keys: writeSampleMessagesDb() registers each one and finds chat
// members with at(), so a member absent from this table throws std::out_of_range.
constexpr SamplePerson kPeople[] = {
    {"+15550100101", "Maya Chen"},
    {"+15550100102", "Linda Park"},
    {"+15550100103", "David Park"},
    {"+15550100104", "Sofia Park"},
    {"+15550100105", "Tomás Rivera"},
    {"+15550100106", "Aisha Bello"},
    {"ana.lima@example.com", "Ana Lima"},
    {"jonas.weber@example.com", "Jonas Weber"},
    {"+15550100107", "Priya Natarajan"},
    {"+15550100108", "Kenji Watanabe"},
    {"+15550100109", "Zoë Martin"},
    {"+15550100110", "Omar Haddad"},
    {"+15550100111", "Joseph Miller"},
    {"+15550100112", "Sam Taylor"},
    {"+15550100113", "Elena Rossi"},
    {"lee.morgan@example.org", "Lee Morgan"},
    {"+15550100114", "Noah Fischer"},
    {"+15550100115", "Hannah Schmidt"},
    {"+15550100116", "Bright Smile Dental"},
    {"+15550100198", nullptr},
    {"+15550100199", nullptr},
};

// Reaction verbs as Messages words the fallback text of a reaction, by type modulo 1000.
constexpr const char* kAdded[] = {"Loved", "Liked", "Disliked", "Laughed at", "Emphasized", "Questioned"};
// Indexed like kAdded, so type 2003 reads "Laughed at" and 3003 "Removed a laugh from". Both
// arrays must keep the same order and length.
constexpr const char* kRemoved[] = {"Removed a heart from", "Removed a like from", "Removed a dislike from",
                                    "Removed a laugh from", "Removed an exclamation from",
                                    "Removed a question mark from"};

// How a reaction spells its target's guid: "p:0/GUID" for Part, "bp:GUID" for BarePart and the
// plain guid for Bare.
enum class Ref { Part, BarePart, Bare };

std::string reference(Ref form, const std::string& guid) {
  switch (form) {
    case Ref::Part: return "p:0/" + guid;
    case Ref::BarePart: return "bp:" + guid;
    case Ref::Bare: return guid;
  }
  return guid;
}

// The bytes are the UTF-8 forms of the curly quotes U+201C and U+201D.
std::string inQuotes(const std::string& text) { return "\xE2\x80\x9C" + text + "\xE2\x80\x9D"; }

// Writes one chat's conversation in time order; `who` 0 is the user, k > 0 the k-th member.
class Script {
 public:
  // The clock starts daysBack days before kSampleBaseSeconds, and each message moves it forward.
  // The chat is counted here, before it has messages, so a chat meant to stay empty must not get a
  // Script. The builder and the summary are held by reference and must outlive this object.
  Script(MessagesDbBuilder& db, SampleSummary& summary, std::int64_t chat, std::vector<std::int64_t> members,
         std::int64_t daysBack, bool secondsDates = false)
      : db_(db), summary_(summary), chat_(chat), members_(std::move(members)),
        clock_(kSampleBaseSeconds - daysBack * 86'400), seconds_(secondsDates) {
    summary_.chats += 1;
  }

  // `minutes` is the gap after the previous message of this chat, not a time of day. The returned
  // id is what react() and reply() take as their target.
  std::int64_t say(int who, const std::string& text, int minutes = 2) { return add(who, minutes, textMessage(text)); }

  // Text kept only in the archived body, as newer releases write it.
  std::int64_t bodyOnly(int who, const std::string& text, int minutes = 2) {
    // With `text` unset, add() remembers "…" as the shown text, so a later reaction quotes the
    // ellipsis and not the real words.
    MessageFields s;
    s.attributedBody = attributedBodyBlob(text);
    s.itemType = 0;
    s.associatedType = 0;
    return add(who, minutes, s);
  }

  // Types 2000 to 2005 add a reaction and 3000 to 3005 take one back. The remainder picks the
  // verb: 3002 gives index 2, "Removed a dislike from". The target must have been written by this
  // same Script, because texts_ knows only its own messages and at() throws for others.
  std::int64_t react(int who, std::int64_t target, int type, Ref form = Ref::Part, int minutes = 1) {
    const int index = type % 1000;
    const std::string& original = texts_.at(target);
    MessageFields s;
    const char* verb = type >= 3000 ? kRemoved[index] : kAdded[index];
    // A target remembered with empty text, such as a photo without a caption, is worded as "Loved
    // an image"; otherwise the remembered text is quoted.
    s.text = std::string(verb) + " " + (original.empty() ? std::string("an image") : inQuotes(original));
    s.associatedType = type;
    s.associatedGuid = reference(form, db_.messageGuid(target));
    s.itemType = 0;
    return add(who, minutes, s);
  }

  // A reply is an ordinary text message that also carries the guid of the message it answers.
  std::int64_t reply(int who, std::int64_t origin, const std::string& text, int minutes = 3) {
    MessageFields s = textMessage(text);
    s.threadOriginatorGuid = db_.messageGuid(origin);
    return add(who, minutes, s);
  }

  // Attachments, each with a U+FFFC in the text, then an optional caption.
  std::int64_t attach(int who, const std::vector<std::optional<std::string>>& mimes, const std::string& caption = "",
                      int minutes = 4) {
    // One placeholder per attachment comes before the caption, so two pictures with a caption
    // start with two U+FFFC characters. A nullopt type still counts as an attachment.
    std::string text;
    for (std::size_t i = 0; i < mimes.size(); ++i) text += kObject;
    MessageFields s = textMessage(text + caption);
    s.hasAttachments = true;
    // The caption alone is passed as the shown text, which keeps the placeholders out of the quote
    // of a later reaction. The message goes in first because addAttachment() needs its id.
    const std::int64_t id = add(who, minutes, s, caption);
    for (const auto& mime : mimes) db_.addAttachment(id, mime);
    return id;
  }

  // A message flagged as having an attachment whose rows never arrived.
  std::int64_t missingAttachment(int who, int minutes = 4) {
    // Placeholder and flag are set as in attach(), but addAttachment() is not called.
    MessageFields s = textMessage(kObject);
    s.hasAttachments = true;
    return add(who, minutes, s, "");
  }

  // A notice such as a rename (item type 2) or a member change (item type 1).
  std::int64_t notice(int who, int itemType, int minutes = 1) {
    MessageFields s;
    s.itemType = itemType;
    s.associatedType = 0;
    return add(who, minutes, s, "");
  }

  void pause(int days) { clock_ += static_cast<std::int64_t>(days) * 86'400; }

 private:
  // Stores the same string as plain text and as archived body, in contrast to bodyOnly(), which
  // fills just the body.
  static MessageFields textMessage(const std::string& text) {
    MessageFields s;
    s.text = text;
    s.attributedBody = attributedBodyBlob(text);
    s.associatedType = 0;
    s.itemType = 0;
    return s;
  }

  // Every message of a Script passes through here, which keeps clock, sender, remembered text and
  // summary in step. `shown` is the text a later reaction quotes; without it, the message's own
  // text is used, or "…" when there is only an archived body.
  std::int64_t add(int who, int minutes, MessageFields s, std::optional<std::string> shown = std::nullopt) {
    // The extra 7 seconds make time advance even for a gap of 0 minutes; the default gap of 2
    // moves the clock by 127 seconds.
    clock_ += static_cast<std::int64_t>(minutes) * 60 + 7;
    // Nanosecond dates get a fixed fraction of 0.123456789 s, so they are not whole seconds. Dates
    // in seconds are the bare clock value.
    s.date = seconds_ ? clock_ : clock_ * kNanos + 123'456'789;
    s.fromMe = who == 0;
    // In one-to-one chats Messages keeps the other person's handle on the user's own messages too.
    if (who > 0) {
      // Members count from 1, so `who` 1 is members_[0]; a number beyond the list throws
      // std::out_of_range.
      s.handleID = members_.at(static_cast<std::size_t>(who - 1));
    } else if (members_.size() == 1) {
      s.handleID = members_.front();
    }
    const std::int64_t id = db_.addMessage(chat_, s);
    texts_[id] = shown ? *shown : s.text.value_or(s.attributedBody ? std::string("…") : std::string());
    summary_.messages += 1;
    ++count_;
    // The strict comparison keeps the earlier chat when two reach the same size. The running total
    // of this chat is enough, as its messages are all added here.
    if (count_ > summary_.largestChatMessages) {
      summary_.largestChatMessages = count_;
      summary_.largestChatID = chat_;
    }
    return id;
  }

  MessagesDbBuilder& db_;
  SampleSummary& summary_;
  std::int64_t chat_;
  std::vector<std::int64_t> members_;
  std::int64_t clock_;
  bool seconds_;
  std::int64_t count_ = 0;
  std::unordered_map<std::int64_t, std::string> texts_;
};

}  // namespace

std::span<const SamplePerson> samplePeople() { return kPeople; }

SampleSummary writeSampleMessagesDb(const std::filesystem::path& file) {
  MessagesDbBuilder db(file);
  // Declared after `db`, so it is destroyed first, while the builder still exists.
  MessagesDbBuilder::Bulk bulk(db);
  SampleSummary summary;

  std::unordered_map<std::string, std::int64_t> h;
  for (const auto& person : kPeople) h[person.handle] = db.addHandle(person.handle);
  // Adds the chat, joins its members and returns their handle ids in the order listed. That order
  // is what `who` counts in the scripts: in the Family chat, 2 is David Park.
  const auto chat = [&](ChatFields fields, std::vector<std::string> handles) {
    const std::int64_t id = db.addChat(fields);
    std::vector<std::int64_t> members;
    for (const auto& handle : handles) {
      members.push_back(h.at(handle));
      db.join(id, h.at(handle));
    }
    return std::pair{id, members};
  };
  const auto jpeg = std::optional<std::string>("image/jpeg");
  const auto heic = std::optional<std::string>("image/heic");
  const auto png = std::optional<std::string>("image/png");

  {  // Maya: a long one-to-one chat with every reaction kind.
    auto [id, members] = chat({.identifier = "+15550100101", .style = 45}, {"+15550100101"});
    Script s(db, summary, id, members, 120);
    const auto hike = s.say(1, "Are we still on for the hike on Saturday?");
    s.say(0, "Yes! Trailhead at 8?");
    // The inner say() runs first and its id becomes the target, so the reaction follows the
    // message it refers to.
    s.react(1, s.say(1, "8 works. I'll bring coffee ☕"), 2000);
    // Long gaps are written in minutes: 60 * 24 * 3 is three days.
    const auto photo = s.attach(1, {jpeg, jpeg}, "Look what I found at the market", 60 * 24 * 3);
    s.react(0, photo, 2000);
    // Takes back the 2000 that the same person added one line earlier; the 2004 that follows is
    // not withdrawn.
    s.react(0, photo, 3000, Ref::Part, 1);
    s.react(0, photo, 2004);
    const auto joke = s.say(1, "Why do hikers never get lost? They always take the path of least resistance");
    s.react(0, joke, 2003);
    s.react(0, joke, 2002, Ref::BarePart);
    s.react(0, joke, 3002, Ref::BarePart);
    const auto plan = s.say(0, "Should we try the ridge trail this time?", 60 * 24);
    s.react(1, plan, 2005);
    s.react(1, plan, 2001, Ref::Bare);
    s.reply(1, hike, "Forgot to ask: is Kenji coming too?");
    s.reply(0, hike, "He said maybe 🙂");
    s.attach(0, {heic}, "", 60 * 24 * 20);
    s.say(1, "Gorgeous sunset!");
    s.say(0, "Dinner at Luca's next week? 🍝", 60 * 24 * 30);
    s.say(1, "Only if we split the tiramisu");
    s.react(0, s.say(1, "Deal?"), 2001);
  }
  {  // Family: a named group with photos, notices and replies.
    auto [id, members] = chat({.displayName = "Family", .identifier = "chat482913577201", .style = 43},
                              {"+15550100102", "+15550100103", "+15550100104"});
    Script s(db, summary, id, members, 90);
    s.notice(1, 2);
    s.say(1, "Made a group so we can plan Grandma's birthday");
    const auto cake = s.say(3, "I can bake the cake 🎂");
    s.react(1, cake, 2000);
    s.react(2, cake, 2001);
    s.say(2, "I'll book the restaurant for Sunday the 14th");
    s.reply(0, cake, "Chocolate please!");
    s.attach(1, {jpeg, jpeg, png}, "Old photos for the slideshow", 60 * 24 * 10);
    // The running message total serves as the id of the message just added, here 31: 23 from the
    // first chat and 8 from this one. It relies on addMessage() giving out ids 1, 2, 3 and so on
    // across chats, and on each message going through a Script. The target must also belong to
    // this chat, or texts_.at() throws.
    s.react(0, summary.messages, 2000);
    s.attach(2, {std::optional<std::string>("application/pdf")}, "Menu", 60 * 5);
    s.say(0, "Can't wait to see everyone", 60 * 24 * 40);
    s.react(3, summary.messages, 2004);
  }
  {  // An unnamed group with an e-mail member.
    auto [id, members] = chat({.identifier = "chat771204338810", .style = 43},
                              {"+15550100105", "+15550100106", "ana.lima@example.com"});
    Script s(db, summary, id, members, 75);
    s.say(1, "¿Quién viene al concierto el viernes?");
    s.say(3, "Me! Tickets are already in my wallet");
    const auto q = s.say(2, "What time do doors open?");
    s.reply(1, q, "19:30, show at 20:30");
    s.react(2, q, 2005);
    s.say(0, "I'll meet you at the entrance", 60 * 24 * 4);
    s.react(1, summary.messages, 2001);
  }
  {  // Jonas by e-mail address.
    auto [id, members] = chat({.identifier = "jonas.weber@example.com", .style = 45}, {"jonas.weber@example.com"});
    Script s(db, summary, id, members, 60);
    s.say(1, "Hast du die Unterlagen bekommen?");
    s.say(0, "Ja, danke! Ich schaue sie mir heute Abend an.");
    s.say(1, "Super. Meld dich, wenn etwas unklar ist.");
    s.react(0, summary.messages, 2001);
  }
  {  // Priya: documents and attachments that cannot be counted.
    auto [id, members] = chat({.identifier = "+15550100107", .style = 45}, {"+15550100107"});
    Script s(db, summary, id, members, 45);
    s.say(1, "Sending the contract now");
    s.attach(1, {std::optional<std::string>("application/pdf")}, "Contract_v3.pdf");
    // Three different gaps follow: an attachment without a type, one whose type is only spaces,
    // and a flagged message with no attachment added at all.
    s.attach(1, {std::nullopt}, "");
    s.attach(1, {std::optional<std::string>("  ")});
    s.missingAttachment(0);
    s.say(0, "Sorry, the last one didn't come through");
    s.attach(1, {heic, std::optional<std::string>("video/quicktime")}, "From the site visit");
    s.attach(0, {std::optional<std::string>("audio/x-m4a")});
  }
  {  // Climbing Crew: a named group that shares a member with another chat.
    auto [id, members] = chat({.displayName = "Climbing Crew 🧗", .identifier = "chat339018245561", .style = 43},
                              {"+15550100108", "+15550100109", "+15550100110", "+15550100101"});
    Script s(db, summary, id, members, 30);
    const auto gym = s.say(1, "Gym tonight at 7?");
    s.say(2, "In!");
    s.say(3, "Running late, save me a rope");
    // Member 4 has the handle of the first one-to-one chat, so one handle id takes part in two
    // chats.
    s.react(4, gym, 2001);
    s.react(4, gym, 3001);
    s.reply(0, gym, "I'll be there at 7:15");
    s.attach(2, {jpeg}, "New route on the north wall", 60 * 24);
    s.react(1, summary.messages, 2004, Ref::BarePart);
  }
  {  // Grandpa: an old chat whose dates are stored in seconds.
    auto [id, members] = chat({.identifier = "+15550100111", .style = 45}, {"+15550100111"});
    Script s(db, summary, id, members, 150, true);
    s.say(1, "Did you get the pictures I sent?");
    s.say(0, "Yes Grandpa, they are lovely");
    s.say(1, "Your grandmother says hello");
  }
  {  // Sam: texts kept only in the archived body, one of them longer than 127 bytes.
    auto [id, members] = chat({.identifier = "+15550100112", .style = 45}, {"+15550100112"});
    Script s(db, summary, id, members, 20);
    s.bodyOnly(1, "Hey! Long time no see");
    s.bodyOnly(0, "I know! How have you been?");
    s.bodyOnly(1,
               "Honestly pretty busy: we moved flats in March, the new job started in April, and I finally adopted "
               "the cat I kept talking about. Her name is Miso 🐈");
    // The target has only an archived body, so this reaction's text quotes "…".
    s.react(0, summary.messages, 2000);
    s.bodyOnly(0, "Miso! Send pictures immediately");
  }
  {  // Elena: a chat without membership rows; only its identifier names the person.
    // Calls addChat() directly, because the chat() helper would also join the member. The Script
    // still gets the handle id, so the messages name their sender.
    const std::int64_t id = db.addChat({.identifier = "+15550100113", .style = 45});
    Script s(db, summary, id, {h.at("+15550100113")}, 15);
    s.say(1, "Ciao! Are you in town next week?");
    s.say(0, "Only on Tuesday, coffee?");
  }
  {  // A number nobody has a card for.
    auto [id, members] = chat({.identifier = "+15550100199", .style = 45}, {"+15550100199"});
    Script s(db, summary, id, members, 10);
    s.say(1, "Hi, is the bike still for sale?");
    s.say(0, "Yes, it is. Want to see it this weekend?");
  }
  {  // Book Club: a named group with an e-mail member and a stranger.
    auto [id, members] =
        chat({.displayName = "Book Club", .identifier = "chat558102947716", .style = 43},
             {"lee.morgan@example.org", "+15550100114", "+15550100115", "+15550100198"});
    Script s(db, summary, id, members, 6);
    const auto pick = s.say(1, "Next pick: The Left Hand of Darkness");
    s.react(2, pick, 2000);
    s.react(3, pick, 2001);
    s.react(4, pick, 2005);
    s.say(4, "Haven't read it, I'm in");
    s.notice(1, 1);
    s.reply(0, pick, "Finally! It's been on my list for years");
  }
  {  // The dentist's reminders, the newest chat.
    auto [id, members] = chat({.identifier = "+15550100116", .style = 45}, {"+15550100116"});
    Script s(db, summary, id, members, 1);
    s.say(1, "Reminder: your appointment is tomorrow at 9:00. Reply C to confirm.");
    s.say(0, "C");
    s.say(1, "Thank you, see you tomorrow!");
  }
  // A chat with members but no messages: the reader does not list it.
  chat({.displayName = "Old Project", .identifier = "chat100200300400", .style = 43},
       {"+15550100105", "+15550100110"});
  return summary;
}

namespace {

// SplitMix64: small, fast and the same everywhere, unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The state advances by a fixed step and the mixing works on a copy, so a result depends only on
  // the seed and the number of draws so far. Unsigned overflow wraps by definition, and the
  // arithmetic counts on it.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; `n` must not be zero.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

// Adding a phrase changes which texts are picked but not how many numbers are drawn, so chats,
// dates and message kinds stay the same.
constexpr const char* kPhrases[] = {
    "On my way",       "Sounds good!",          "Can you call me later?", "Running 10 minutes late",
    "Happy birthday!", "Did you see the game?", "Let's do lunch tomorrow", "Thanks so much 🙏",
    "lol",             "Where are you?",        "I'll pick up groceries", "Meeting moved to 3pm",
    "Good night 🌙",   "Miss you",              "That's hilarious 😂",   "See you at the station",
    "ok",              "What time works?",      "Just landed ✈️",        "Can't make it, sorry",
    "Bring an umbrella, it's pouring", "The package arrived", "Très bien, merci", "Zum Glück!",
};

}  // namespace

SampleSummary writeLargeMessagesDb(const std::filesystem::path& file) {
  constexpr int kChats = 200;
  constexpr std::int64_t kMessages = 1'000'000;
  constexpr std::int64_t kLargest = 200'000;
  constexpr std::int64_t kSpanSeconds = 2LL * 365 * 86'400;

  MessagesDbBuilder db(file);
  MessagesDbBuilder::Bulk bulk(db, true);
  Random random(20240601);

  std::vector<std::int64_t> handles;
  // The first handle comes out as "+15550101000".
  for (int i = 0; i < 600; ++i) handles.push_back(db.addHandle("+1555010" + std::to_string(1000 + i)));
  for (int i = 0; i < 40; ++i) handles.push_back(db.addHandle("person" + std::to_string(i) + "@example.com"));

  // Chat sizes: the largest 200,000, the rest varied and adding up to 1,000,000.
  std::vector<std::int64_t> sizes(kChats);
  sizes[0] = kLargest;
  std::vector<double> weights(kChats, 0.0);
  double total = 0;
  // Each weight lies between 0.2 and 2.198, so no chat ends up empty and the sizes differ by a
  // factor of about eleven at most, rounding aside.
  for (int c = 1; c < kChats; ++c) total += (weights[c] = 0.2 + static_cast<double>(random.below(1000)) / 500.0);
  std::int64_t assigned = kLargest;
  for (int c = 1; c < kChats; ++c) {
    // Shares are rounded down and the last chat takes what is left, so the sizes add up exactly.
    // For example, weight 1.2 of a total of 240 gives 800,000 * 1.2 / 240 = 4,000 messages.
    sizes[c] = c + 1 == kChats ? kMessages - assigned
                               : static_cast<std::int64_t>((kMessages - kLargest) * weights[c] / total);
    assigned += sizes[c];
  }

  struct Chat {
    std::int64_t id;
    std::vector<std::int64_t> members;
    std::vector<std::string> recent;  // guids of the latest messages, for reactions and replies
  };
  std::vector<Chat> chats(kChats);
  for (int c = 0; c < kChats; ++c) {
    // The largest chat is one-to-one by rule, and the short-circuit means it uses no draw here.
    // About one in five of the others is a group.
    const bool group = c != 0 && random.below(5) == 0;
    const std::int64_t first = handles[random.below(handles.size())];
    ChatFields fields;
    fields.style = group ? 43 : 45;
    if (group) {
      fields.identifier = "chat" + std::to_string(100000000000 + random.below(900000000000));
      if (random.below(2) == 0) fields.displayName = "Group " + std::to_string(c);
    } else {
      // Provisional for one-to-one chats: the UPDATE after this loop overwrites it from the joined
      // handle.
      fields.identifier = first == handles[0] ? "+15550101000" : std::string();
    }
    chats[c].members.push_back(first);
    if (group) {
      const int extra = 2 + static_cast<int>(random.below(6));
      // Duplicates stay in `members`, where they make a person speak more often; only the join
      // skips them. The list therefore keeps 3 to 8 entries, and a later size above 1 reliably
      // marks a group.
      for (int k = 0; k < extra; ++k) chats[c].members.push_back(handles[random.below(handles.size())]);
    }
    chats[c].id = db.addChat(fields);
    for (std::size_t k = 0; k < chats[c].members.size(); ++k) {
      // A handle picked twice for one group joins once.
      bool seen = false;
      for (std::size_t j = 0; j < k; ++j) seen = seen || chats[c].members[j] == chats[c].members[k];
      if (!seen) db.join(chats[c].id, chats[c].members[k]);
    }
  }
  // One-to-one chats name their person in chat_identifier, as Messages does.
  db.exec("UPDATE chat SET chat_identifier = (SELECT h.id FROM chat_handle_join j JOIN handle h ON "
          "h.ROWID = j.handle_id WHERE j.chat_id = chat.ROWID) WHERE style = 45");

  // Interleave the chats over time as a real history does.
  std::vector<std::uint8_t> order;
  // Holds one chat index per message. A byte is enough while kChats stays at or below 256.
  order.reserve(kMessages);
  for (int c = 0; c < kChats; ++c) order.insert(order.end(), static_cast<std::size_t>(sizes[c]), static_cast<std::uint8_t>(c));
  // A Fisher-Yates shuffle: only positions change, so each chat keeps its exact number of
  // messages.
  for (std::size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[random.below(i + 1)]);

  const std::int64_t start = kSampleBaseSeconds - kSpanSeconds;
  const std::vector<std::optional<std::string>> imageTypes = {"image/jpeg", "image/heic", "image/png", "image/gif"};
  std::string text;
  for (std::int64_t i = 0; i < kMessages; ++i) {
    Chat& chat = chats[order[static_cast<std::size_t>(i)]];
    // Multiplying before dividing keeps the fraction of the 63.072 s step and fits easily in 64
    // bits. The jitter is at most 19 s, less than one step, so time still rises from message to
    // message.
    const std::int64_t seconds = start + i * kSpanSeconds / kMessages + static_cast<std::int64_t>(random.below(20));
    MessageFields fields;
    // Set here because the guid is needed again below, when the message joins `recent`.
    fields.guid = guidFor(static_cast<std::uint64_t>(i) + 1);
    // The oldest 3 % are stored in seconds, the rest in nanoseconds.
    fields.date = i < kMessages * 3 / 100 ? seconds : seconds * kNanos + static_cast<std::int64_t>(random.below(kNanos));
    fields.fromMe = random.below(100) < 45;
    const bool group = chat.members.size() > 1;
    if (!fields.fromMe) {
      // Senders follow the rule of Script::add(): the user's own messages carry a handle only in
      // one-to-one chats.
      fields.handleID = chat.members[random.below(chat.members.size())];
    } else if (!group) {
      fields.handleID = chat.members.front();
    }
    fields.associatedType = 0;
    fields.itemType = 0;

    text = kPhrases[random.below(std::size(kPhrases))];
    if (random.below(3) == 0) (text += " ") += kPhrases[random.below(std::size(kPhrases))];

    // Rolls 0 to 4 make reactions, 5 to 7 replies, 8 to 11 attachments and the rest plain text.
    // While a chat has no earlier message to point at, rolls 0 to 7 fall through to the attachment
    // branch.
    const std::uint64_t roll = random.below(100);
    const bool hasTarget = !chat.recent.empty();
    std::vector<std::optional<std::string>> attachments;
    if (roll < 5 && hasTarget) {
      const std::string& target = chat.recent[random.below(chat.recent.size())];
      const int kind = static_cast<int>(random.below(6));
      const bool removal = random.below(100) < 15;
      fields.associatedType = (removal ? 3000 : 2000) + kind;
      // Eight in ten references use the part form, one the "bp:" form and one the bare guid.
      const std::uint64_t form = random.below(10);
      fields.associatedGuid = form < 8 ? "p:0/" + target : form < 9 ? "bp:" + target : target;
      // The quoted words are the phrase drawn above, since `recent` keeps only guids and not
      // texts.
      text = std::string(removal ? kRemoved[kind] : kAdded[kind]) + " " + inQuotes(text);
    } else if (roll < 8 && hasTarget) {
      fields.threadOriginatorGuid = chat.recent[random.below(chat.recent.size())];
    } else if (roll < 12) {
      const std::uint64_t what = random.below(100);
      if (what < 80) {
        // Values below 60 give one image, because below(1) is 0; 60 to 79 give one to three.
        const std::uint64_t n = 1 + random.below(what < 60 ? 1 : 3);
        for (std::uint64_t k = 0; k < n; ++k) attachments.push_back(imageTypes[random.below(imageTypes.size())]);
      } else if (what < 90) {
        // 80 to 84 is a video and 85 to 89 a PDF; even values add a picture, so 82 means video
        // plus JPEG.
        attachments.push_back(what < 85 ? "video/quicktime" : "application/pdf");
        if (what % 2 == 0) attachments.push_back("image/jpeg");
      } else if (what < 95) {
        attachments.push_back(std::nullopt);
      } else {
        fields.hasAttachments = true;  // flagged, rows missing
      }
      std::string objects;
      // The minimum of 1 covers the flagged message without rows, whose list is empty but whose
      // text still shows a placeholder.
      for (std::size_t k = 0; k < std::max<std::size_t>(attachments.size(), 1); ++k) objects += kObject;
      text = random.below(2) == 0 ? objects : objects + text;
    }
    if (!attachments.empty()) fields.hasAttachments = true;

    // 10 % keep their text only in the archived body.
    if (random.below(10) == 0) {
      // Runs once the text is final, so reactions and attachment texts are included. Each message
      // here has either text or body, whereas Script::say() stores both.
      fields.attributedBody = attributedBodyBlob(text);
    } else {
      fields.text = text;
    }
    const std::int64_t id = db.addMessage(chat.id, fields);
    for (const auto& mime : attachments) db.addAttachment(id, mime);

    // Keeps at most 64 guids per chat, then overwrites a random slot. Recording the guid after the
    // message is written means a reaction or reply points only to an earlier message.
    if (chat.recent.size() < 64) {
      chat.recent.push_back(*fields.guid);
    } else {
      chat.recent[random.below(64)] = *fields.guid;
    }
  }

  // The constants can stand in for counting: the sizes add up to kMessages, and even the most
  // uneven weights leave the other chats below 43,000.
  SampleSummary summary;
  summary.chats = kChats;
  summary.messages = kMessages;
  summary.largestChatID = chats[0].id;
  summary.largestChatMessages = kLargest;
  return summary;
}

}  // namespace vantori::testing
