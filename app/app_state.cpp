#include "app/app_state.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTimer>

#include <exception>
#include <utility>

#include "app/preferences.h"
#include "app/transfer_link.h"
#include "contacts/chat_title.h"
#include "db/messages_db.h"
#include "export/exporter.h"
#include "export/output_folder.h"
#include "platform/locale_format.h"
#include "platform/places.h"
#include "server/sync_server.h"

namespace vantori {
namespace {

const QString kSelectedKey = QStringLiteral("selected");
const QString kAutoSyncKey = QStringLiteral("autoSync");
const QString kFolderKey = QStringLiteral("folder");

constexpr std::int64_t kTransferLimit = 64LL * 1024 * 1024;
constexpr double kQRWidth = 320;

const char* const kNoLinkText = "Could not create a transfer link. Check Wi-Fi and select one chat.";

// The chat list read on a worker; none when the database cannot be opened or read.
std::optional<std::vector<ChatInfo>> readChats(const std::string& path, std::shared_ptr<ChatListFollower> chatList) {
  try {
    const MessagesDB db(path);
    return chatList->chats(db);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One export run on a worker, over its own copies of the inputs.
SyncResult exportChats(std::vector<ChatInfo> chats, ContactNames names, std::filesystem::path folder) {
  return Exporter::sync(chats, names, folder);
}

// The signature of a run of `selected` into `folder` now, on a worker.
RunSignature signatureNow(std::string database, std::set<std::string> selected, std::filesystem::path folder,
                          std::optional<RunSignature> previous) {
  return runSignature(database, selected, folder, previous ? &*previous : nullptr);
}

}  // namespace

AppState::AppState(AppSeams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)), preferences_(std::make_unique<Preferences>()) {
  if (auto stored = preferences_->stringArray(kSelectedKey)) selected_ = {stored->begin(), stored->end()};
  if (auto stored = preferences_->boolean(kAutoSyncKey)) autoSync_ = *stored;
  if (auto stored = preferences_->string(kFolderKey)) {
    outputFolder_ = *stored;
  } else {
    outputFolder_ = defaultFolder();
  }
  server_ = std::make_unique<SyncServer>();
  installReadyHandler();
  // Queued so that start() runs from the event loop, after the constructor has returned; the task
  // is not kept, so nothing cancels it.
  QMetaObject::invokeMethod(
      this, [this] { start(); }, Qt::QueuedConnection);
}

AppState::AppState(Preview, AppSeams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)), outputFolder_(defaultFolder()),
      server_(std::make_unique<SyncServer>()) {}

AppState::~AppState() = default;

void AppState::setChats(std::vector<ChatInfo> chats) {
  chats_ = std::move(chats);
  Q_EMIT changed(Field::chats);
}

void AppState::setTitles(std::map<std::int64_t, std::string> titles) {
  titles_ = std::move(titles);
  Q_EMIT changed(Field::titles);
}

void AppState::setSelected(std::set<std::string> selected) {
  selected_ = std::move(selected);
  Q_EMIT changed(Field::selected);
  if (preferences_) preferences_->setStringArray(kSelectedKey, {selected_.begin(), selected_.end()});
}

void AppState::setAutoSync(bool autoSync) {
  autoSync_ = autoSync;
  Q_EMIT changed(Field::autoSync);
  if (preferences_) preferences_->setBoolean(kAutoSyncKey, autoSync_);
}

void AppState::setOutputFolder(std::filesystem::path folder) {
  outputFolder_ = std::move(folder);
  Q_EMIT changed(Field::outputFolder);
  if (preferences_) preferences_->setString(kFolderKey, outputFolder_.string());
}

void AppState::setStatus(std::string status) {
  status_ = std::move(status);
  Q_EMIT changed(Field::status);
}

void AppState::setNeedsAccess(bool needsAccess) {
  needsAccess_ = needsAccess;
  Q_EMIT changed(Field::needsAccess);
}

void AppState::setIsSyncing(bool isSyncing) {
  isSyncing_ = isSyncing;
  Q_EMIT changed(Field::isSyncing);
}

void AppState::setTransferQR(std::optional<QRImage> image) {
  transferQR_ = std::move(image);
  Q_EMIT changed(Field::transferQR);
}

void AppState::setTransferChatTitle(std::optional<std::string> title) {
  transferChatTitle_ = std::move(title);
  Q_EMIT changed(Field::transferChatTitle);
}

void AppState::setTransferFileName(std::optional<std::string> fileName) { transferFileName_ = std::move(fileName); }

void AppState::toggleSelection(const std::string& guid) {
  if (selected_.contains(guid)) {
    std::set<std::string> rest = selected_;
    rest.erase(guid);
    setSelected(std::move(rest));
  } else {
    setSelected({guid});
  }
}

std::filesystem::path AppState::defaultFolder() { return defaultOutputFolder(); }

std::string AppState::chatSummary() const {
  return std::to_string(chats_.size()) + " chats · " + std::to_string(selected_.size()) + " selected";
}

QCoro::Task<> AppState::start() {
  // The owner decides the controller's life; a task whose controller is gone ends where it resumes.
  const QPointer<AppState> self(this);
  ContactNames names = co_await QtConcurrent::run(&ContactNames::load);
  if (!self) co_return;
  names_ = std::move(names);
  co_await reloadChats();
  if (!self) co_return;
  co_await autoExportLoop();
}

QCoro::Task<> AppState::autoExportLoop() {
  const QPointer<AppState> self(this);
  for (;;) {
    {
      // A precise timer never fires early, so every wait lasts at least the interval.
      QTimer timer;
      timer.setTimerType(Qt::PreciseTimer);
      timer.setSingleShot(true);
      timer.start(seams_.autoExportInterval);
      co_await timer;
    }
    if (!self) co_return;
    if (autoSync_ && !selected_.empty() && !needsAccess_) {
      // Nothing the last run read or left has changed: a run would add nothing, so none is made.
      const RunSignature now =
          co_await QtConcurrent::run(&signatureNow, MessagesDB::path(), selected_, outputFolder_, lastRun_);
      if (!self) co_return;
      if (!lastRun_ || *lastRun_ != now) {
        co_await syncNow();
        if (!self) co_return;
      }
    }
    Q_EMIT autoExportChecked();
  }
}

QCoro::Task<> AppState::reloadChats() { return reload(false); }

QCoro::Task<> AppState::reload(bool keepStatus) {
  const QPointer<AppState> self(this);
  auto outcome = co_await QtConcurrent::run(&readChats, MessagesDB::path(), chatList_);
  if (!self) co_return;
  if (!outcome) {
    setNeedsAccess(true);
    setStatus("Needs Full Disk Access");
    co_return;
  }
  std::map<std::int64_t, std::string> titles;
  for (const ChatInfo& chat : *outcome) titles[chat.id] = Exporter::title(chat, names_);
  setNeedsAccess(false);
  setChats(std::move(*outcome));
  setTitles(std::move(titles));
  if (!keepStatus) setStatus(chatSummary());
}

void AppState::openAccessSettings() {
  // WORKAROUND: Linux has no Full Disk Access page; open the folder that should hold the Messages
  // database instead, so the user can put a copy there or fix its permissions.
  const std::filesystem::path home = places::home();
  std::filesystem::path folder = home / "Library" / "Messages";
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) folder = home;
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
  seams_.urlOpener->open(url.toString(QUrl::FullyEncoded).toStdString());
}

void AppState::chooseFolder() {
  std::filesystem::path current = outputFolder_;
  if (!current.has_filename() && current.has_parent_path()) current = current.parent_path();
  auto chosen = seams_.folderChooser->choose(current.parent_path());
  if (!chosen || chosen->empty()) return;
  setOutputFolder(std::move(*chosen));
}

QCoro::Task<> AppState::syncNow() {
  const QPointer<AppState> self(this);
  if (isSyncing_) co_return;
  std::vector<ChatInfo> picked;
  for (const ChatInfo& chat : chats_) {
    if (selected_.contains(chat.guid)) picked.push_back(chat);
  }
  if (picked.empty()) {
    setStatus("Select at least one chat");
    co_return;
  }
  setIsSyncing(true);
  setStatus("Syncing…");
  lastRun_.reset();
  const RunSignature before = co_await QtConcurrent::run(&signatureNow, MessagesDB::path(), selected_, outputFolder_,
                                                         std::optional<RunSignature>());
  if (!self) co_return;
  ContactNames names = co_await QtConcurrent::run(&ContactNames::load);
  if (!self) co_return;
  names_ = std::move(names);
  // WORKAROUND: g++ 12 miscompiles lambdas with init-captures inside coroutines (their copies are
  // freed twice); QtConcurrent::run copies plain arguments instead.
  const SyncResult result = co_await QtConcurrent::run(&exportChats, std::move(picked), names_, outputFolder_);
  if (!self) co_return;
  if (result.errors.empty()) {
    const RunSignature after = co_await QtConcurrent::run(&signatureNow, before.database, before.selected,
                                                          std::filesystem::path(before.folder), std::optional<RunSignature>());
    if (!self) co_return;
    lastRun_ = ranFrom(before, after);
  }
  setIsSyncing(false);
  if (!result.errors.empty()) {
    setStatus("Error: " + result.errors.front());
  } else {
    const std::string time = locale_format::shortTime(seams_.clock->now());
    if (result.added == 0) {
      setStatus("Up to date · " + time);
    } else {
      setStatus("Added " + std::to_string(result.added) + " messages · " + time);
    }
  }
  // The outcome stays on the status line; a failed reload still replaces it.
  co_await reload(true);
}

QCoro::Task<> AppState::prepareTransfer() {
  const QPointer<AppState> self(this);
  const ChatInfo* found = nullptr;
  if (selected_.size() == 1) {
    for (const ChatInfo& chat : chats_) {
      if (chat.guid == *selected_.begin()) {
        found = &chat;
        break;
      }
    }
  }
  if (found == nullptr) {
    setStatus("Select exactly one chat to create its QR code");
    co_return;
  }
  if (needsAccess_ || isSyncing_) co_return;
  // A copy: chats_ may be replaced while this task is suspended.
  const ChatInfo chat = *found;
  setIsSyncing(true);
  setTransferQR(std::nullopt);
  ContactNames names = co_await QtConcurrent::run(&ContactNames::load);
  if (!self) co_return;
  names_ = std::move(names);
  setTransferChatTitle(Exporter::title(chat, names_));
  setStatus("Preparing selected chat…");
  const std::filesystem::path folder = outputFolder_;
  std::vector<ChatInfo> one;
  one.push_back(chat);
  const SyncResult result = co_await QtConcurrent::run(&exportChats, std::move(one), names_, folder);
  if (!self) co_return;
  setIsSyncing(false);
  if (!result.errors.empty()) {
    setStatus("Error: " + result.errors.front());
    co_return;
  }
  const std::vector<ManifestItem> items = Exporter::manifest(folder, {chat.guid});
  if (items.empty()) {
    setStatus("The Vantori text export could not be found");
    co_return;
  }
  const ManifestItem& item = items.front();
  if (item.size > kTransferLimit) {
    setStatus("This export is over 64 MB. Choose a smaller date range before transferring.");
    co_return;
  }
  setTransferFileName(item.file);
  server_->update({chat.guid}, folder);
  if (serverPort_) {
    makeTransferQR();
  } else {
    server_->start(0);
    setStatus("Starting secure local transfer…");
  }
}

void AppState::installReadyHandler() {
  const QPointer<AppState> weak(this);
  server_->onReady = [weak](std::uint16_t port) {
    // Called on the server thread: only hop to the main thread, where the weak pointer is read.
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [weak, port] {
          if (weak) weak->serverReady(port);
        },
        Qt::QueuedConnection);
  };
}

void AppState::serverReady(std::uint16_t port) {
  serverPort_ = port;
  makeTransferQR();
}

void AppState::makeTransferQR() {
  if (!serverPort_ || !transferFileName_) {
    setStatus(kNoLinkText);
    return;
  }
  const std::optional<std::string> host = seams_.addressLookup->localIPv4();
  if (!host) {
    setStatus(kNoLinkText);
    return;
  }
  const auto transfer = server_->issueTransfer(*transferFileName_);
  if (!transfer) {
    setStatus(kNoLinkText);
    return;
  }
  const std::string link = transferLink(*host, *serverPort_, transfer->ticket, transfer->key);
  std::optional<QRImage> image = QR::image(link, kQRWidth);
  if (!image) {
    setStatus("Could not draw the transfer QR code");
    return;
  }
  setTransferQR(std::move(image));
  setStatus("Ready to scan · link expires in 10 minutes");
}

}  // namespace vantori
