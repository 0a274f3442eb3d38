/*
 * Draws sample pictures of the panel without a real chat source. One function fills an app object
 * with made-up chats, titles and a status line; another builds a fresh app and content view for
 * each picture, applies a small change on top of the shared state, renders the view off screen,
 * encodes it as PNG in memory and writes it out. The sample table ties the steps together: its
 * first row is the chat that two of the pictures select.
 */
#include "ui/snapshot.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "platform/files.h"
#include "session/places.h"
#include "qr/qr.h"
#include "ui/content_view.h"
#include "ui/look.h"
#include "ui/toolkit_paint.h"

namespace vantori::Snapshot {
namespace {

struct SampleChat {
  std::string_view name;
  std::int64_t messageCount;
  bool isGroup;
};

// The row index becomes the chat's guid, so the first row is the "chat0" that write() selects and
// whose name it uses as the transfer title. Putting another row first changes both pictures.
constexpr SampleChat kSampleChats[] = {
    {"Milo \u2764\uFE0F", 2203, false}, {"The Weekend People", 4485, true}, {"Mom", 1310, false},
    {"Tess", 646, false},                {"Work friends", 980, true},        {"Iris", 212, false},
};

}  // namespace

void state(AppState& app) {
  const auto now = std::chrono::duration<double>(app.now().time_since_epoch()).count();
  const AbsoluteTime today = now - kReferenceToUnixSeconds;
  std::vector<ChatInfo> chats;
  std::map<std::int64_t, std::string> titles;
  for (std::size_t i = 0; i < std::size(kSampleChats); ++i) {
    const SampleChat& sample = kSampleChats[i];
    ChatInfo chat;
    chat.id = static_cast<std::int64_t>(i) + 1;
    chat.guid = "chat" + std::to_string(i);
    chat.displayName = std::string(sample.name);
    chat.identifier = std::string(sample.name);
    chat.isGroup = sample.isGroup;
    // 259200 seconds are three days, so the first chat dates from now and the sixth from 15 days
    // ago, which keeps the rows in falling date order.
    chat.lastDate = today - static_cast<double>(i) * 259200.0;
    chat.messageCount = sample.messageCount;
    // The title is copied before the next line moves the chat away.
    titles[chat.id] = chat.displayName;
    chats.push_back(std::move(chat));
  }
  app.setChats(std::move(chats));
  app.setTitles(std::move(titles));
  app.setStatus("Last export 2 minutes ago.");
}

namespace {

struct Render {
  const char* fileName;
  std::function<void(AppState&)> apply;
};

// The writer fills `bytes` through the buffer, so nothing touches the disk here; a null image or a
// failed encoding gives nothing.
std::optional<QByteArray> png(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image)) return std::nullopt;
  return bytes;
}

}  // namespace

void write(const std::filesystem::path& folder, const Places& places) {
  Look::snapshotting = true;
  // A folder that cannot be made is not handled here, since each write into it then fails by
  // itself.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  const std::vector<Render> renders = {
      {"dropdown-list.png", [](AppState& app) { app.setSelected({"chat0"}); }},
      {"dropdown-qr.png",
       [](AppState& app) {
         app.setSelected({"chat0"});
         app.setTransferChatTitle(std::string(kSampleChats[0].name));
         app.setTransferQR(QR::image(kSampleAddress, 320));
       }},
      {"dropdown-access.png",
       [&places](AppState& app) {
         app.setAccessProblem(AppState::AccessProblem{places.messagesSource,
                                                      "No such file or folder."});
         app.setNeedsAccess(true);
         app.setStatus("Waiting for a copy of your Messages.");
       }},
  };

  for (const Render& render : renders) {
    // A new app for each picture keeps the selection, QR code or access problem of one out of the
    // next.
    AppState app(AppState::preview, places);
    state(app);
    render.apply(app);

    ContentView view(app);
    // With this attribute show() lays the view out and makes it visible to Qt without a window
    // appearing, so it must be set first.
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    // Pending layout and update events are handled now, because no event loop is running to do it
    // before the view is rendered.
    QApplication::processEvents();
    const std::optional<QByteArray> bytes = png(ui::render(view, 2));
    if (!bytes) continue;
    // A failed write loses only this image; an existing file is replaced whole or kept.
    static_cast<void>(files::writeAtomic(folder / render.fileName,
                                         std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size()))));
  }
}

}  // namespace vantori::Snapshot
