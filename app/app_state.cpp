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

#include "client/transfer_link.h"
#include "contacts/chat_title.h"
#include "export/exporter.h"
#include "platform/locale_format.h"
#include "platform/phone_numbers.h"
#include "server/sync_server.h"
#include "session/export_session.h"

namespace vantori {
namespace {

constexpr double kQRWidth = 320;
constexpr auto kTransferLifetime = std::chrono::seconds(600);

// "1 message", "2 messages": the count and its noun.
std::string counted(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

const char* const kNoLinkText = "Could not create a transfer link. Check Wi-Fi and select one chat.";

// The session's steps on a worker, over their own copies. The chat list is shared with the
// controller, which keeps it between reloads so that a reload reads only what changed.
// WORKAROUND: g++ 12 miscompiles lambdas with init-captures inside coroutines (their copies are
// freed twice); QtConcurrent::run copies the plain arguments of these functions instead.
StartOutcome startSession(ExportSession session, std::shared_ptr<ChatListFollower> chatList) {
  return session.start(*chatList);
}

LoadOutcome loadSource(ExportSession session, std::shared_ptr<ChatListFollower> chatList) {
  return session.load(*chatList);
}

ChatsOutcome readChats(ExportSession session, std::shared_ptr<ChatListFollower> chatList) {
  return session.readChats(*chatList);
}

RoundCheck checkRound(ExportSession session, std::set<std::string> selected, std::filesystem::path folder,
                      std::optional<RunSignature> last) {
  return session.check(selected, folder, last);
}

RunOutcome runRound(ExportSession session, RoundCheck check, std::vector<ChatInfo> chats,
                    std::shared_ptr<ChatListFollower> chatList) {
  return session.runRound(check, chats, chatList.get());
}

RunOutcome syncNowRun(ExportSession session, std::set<std::string> selected, std::vector<ChatInfo> chats,
                      std::filesystem::path folder, std::shared_ptr<ChatListFollower> chatList) {
  return session.syncNow(selected, chats, folder, chatList.get());
}

TransferStart beginTransfer(ExportSession session) { return session.beginTransfer(); }

TransferOutcome exportForTransfer(ExportSession session, TransferStart start, ChatInfo chat,
                                  std::filesystem::path folder) {
  return session.exportForTransfer(start, chat, folder);
}

}  // namespace

AppState::AppState(Places places, AppSeams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)), places_(std::move(places)),
      settings_(Settings::read(places_.settingsFile())) {
  const std::vector<std::string> selected = settings_->value(settings::selected);
  selected_ = {selected.begin(), selected.end()};
  autoSync_ = settings_->value(settings::autoSync);
  if (auto stored = settings_->find(settings::folder)) {
    outputFolder_ = *stored;
  } else {
    outputFolder_ = places_.defaultOutputFolder();
  }
  source_ = places_.messagesSource;
  if (auto stored = settings_->find(settings::source); stored && !stored->empty()) source_ = *stored;
  region_ = phone_numbers::userRegion(settings_->find(settings::region));
  server_ = makeServer(places_, seams_.clock);
  installReadyHandler();
  installSentHandler();
  // Queued so that start() runs from the event loop, after the constructor has returned; the task
  // is not kept, so nothing cancels it.
  QMetaObject::invokeMethod(
      this, [this] { start(); }, Qt::QueuedConnection);
}

// No server: its construction loads or creates the pairing record, and a sample writes nothing.
AppState::AppState(Preview, Places places, AppSeams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)), places_(std::move(places)),
      outputFolder_(places_.defaultOutputFolder()), source_(places_.messagesSource) {}

AppState::~AppState() = default;

// No backup keys: the tray takes no password yet, so an encrypted backup is read from the
// decrypted copy it has.
ExportSession AppState::session() const { return ExportSession({places_, source_, region_, nullptr}); }

void AppState::setChats(std::vector<ChatInfo> chats) {
  chats_ = std::move(chats);
  chatsLoaded_ = true;
  Q_EMIT changed(Field::chats);
}

void AppState::setTitles(std::map<std::int64_t, std::string> titles) {
  titles_ = std::move(titles);
  Q_EMIT changed(Field::titles);
}

void AppState::setSelected(std::set<std::string> selected) {
  // A status line that counts the selection keeps counting it.
  const bool countsSelection = chatsLoaded_ && status_ == chatSummary();
  selected_ = std::move(selected);
  Q_EMIT changed(Field::selected);
  if (settings_) settings_->set(settings::selected, std::vector<std::string>(selected_.begin(), selected_.end()));
  if (countsSelection) setStatus(chatSummary());
}

void AppState::setAutoSync(bool autoSync) {
  autoSync_ = autoSync;
  Q_EMIT changed(Field::autoSync);
  if (settings_) settings_->set(settings::autoSync, autoSync_);
}

void AppState::setOutputFolder(std::filesystem::path folder) {
  outputFolder_ = std::move(folder);
  Q_EMIT changed(Field::outputFolder);
  if (settings_) settings_->set(settings::folder, outputFolder_.string());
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
  if (!transferQR_) {
    transferExpiry_.reset();
    transferStatus_.reset();
  }
  Q_EMIT changed(Field::transferQR);
}

void AppState::setTransferChatTitle(std::optional<std::string> title) {
  transferChatTitle_ = std::move(title);
  Q_EMIT changed(Field::transferChatTitle);
}

void AppState::setTransferSent(bool sent) {
  transferSent_ = sent;
  Q_EMIT changed(Field::transferSent);
}

void AppState::setTransferFileName(std::optional<std::string> fileName) {
  if (!fileName || !transferItem_ || transferItem_->file != *fileName) transferItem_.reset();
  transferFileName_ = std::move(fileName);
}

void AppState::setSource(std::filesystem::path source) {
  source_ = std::move(source);
  Q_EMIT changed(Field::source);
  if (settings_) settings_->set(settings::source, source_.string());
}

void AppState::setAccessProblem(std::optional<AccessProblem> problem) { accessProblem_ = std::move(problem); }

std::string AppState::chatSummary() const {
  return counted(static_cast<std::int64_t>(chats_.size()), "chat", "chats") + " · " + std::to_string(selected_.size()) +
         " selected";
}

std::string AppState::nextStep(FailureStep step) {
  switch (step) {
    case FailureStep::source: return "Open Vantori Sync to choose the Messages history.";
    case FailureStep::folder: break;
  }
  return "Open Vantori Sync to choose another folder.";
}

QCoro::Task<> AppState::start() {
  // The owner decides the controller's life; a task whose controller is gone ends where it resumes.
  const QPointer<AppState> self(this);
  StartOutcome started = co_await QtConcurrent::run(&startSession, session(), chatList_);
  if (!self) co_return;
  names_ = std::move(started.loaded.names);
  applyChats(std::move(started.loaded.chats), /*keepStatus=*/false);
  // A journal set aside at start is said once, until the next status replaces it.
  if (started.recovery) setStatus("Error: " + *started.recovery);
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
      const ExportSession round = session();
      RoundCheck check = co_await QtConcurrent::run(&checkRound, round, selected_, outputFolder_, lastRun_);
      if (!self) co_return;
      if (check.due) {
        co_await runExport(round, std::move(check));
        if (!self) co_return;
      }
    }
    Q_EMIT autoExportChecked();
  }
}

QCoro::Task<> AppState::reloadChats() { return reload(false); }

QCoro::Task<> AppState::reload(bool keepStatus) {
  const QPointer<AppState> self(this);
  ChatsOutcome outcome = co_await QtConcurrent::run(&readChats, session(), chatList_);
  if (!self) co_return;
  applyChats(std::move(outcome), keepStatus);
}

void AppState::applyChats(ChatsOutcome outcome, bool keepStatus) {
  if (!outcome.chats) {
    setAccessProblem(AccessProblem{std::move(outcome.problem.path), std::move(outcome.problem.cause)});
    setNeedsAccess(true);
    setStatus("Can't read the Messages history");
    return;
  }
  std::map<std::int64_t, std::string> titles;
  for (const ChatInfo& chat : *outcome.chats) titles[chat.id] = Exporter::title(chat, names_);
  setAccessProblem(std::nullopt);
  setNeedsAccess(false);
  setChats(std::move(*outcome.chats));
  setTitles(std::move(titles));
  if (!keepStatus) setStatus(chatSummary());
}

void AppState::openAccessSettings() {
  // WORKAROUND: Linux has no Full Disk Access page; open the folder that should hold the Messages
  // database instead, so the user can put a copy there or fix its permissions.
  const std::filesystem::path& home = places_.home;
  std::filesystem::path folder = home / "Library" / "Messages";
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) folder = home;
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
  if (seams_.urlOpener) seams_.urlOpener->open(url.toString(QUrl::FullyEncoded).toStdString());
}

QCoro::Task<> AppState::chooseSource() {
  const QPointer<AppState> self(this);
  if (!seams_.sourceChooser) co_return;
  // The folder of the current source (a backup is a folder itself), else the home: a chooser
  // given a folder that is not there opens wherever the program was started.
  std::filesystem::path start = source_;
  std::error_code error;
  if (!std::filesystem::is_directory(start, error)) start = start.parent_path();
  if (start.empty() || !std::filesystem::is_directory(start, error)) start = places_.home;
  auto chosen = seams_.sourceChooser->choose(start);
  if (!chosen || chosen->empty()) co_return;
  setSource(std::move(*chosen));
  LoadOutcome loaded = co_await QtConcurrent::run(&loadSource, session(), chatList_);
  if (!self) co_return;
  names_ = std::move(loaded.names);
  applyChats(std::move(loaded.chats), /*keepStatus=*/false);
}

void AppState::chooseFolder() {
  if (!seams_.folderChooser) return;
  std::filesystem::path current = outputFolder_;
  if (!current.has_filename() && current.has_parent_path()) current = current.parent_path();
  std::filesystem::path start = current.parent_path();
  std::error_code error;
  if (start.empty() || !std::filesystem::is_directory(start, error)) start = places_.home;
  auto chosen = seams_.folderChooser->choose(start);
  if (!chosen || chosen->empty()) return;
  setOutputFolder(std::move(*chosen));
}

QCoro::Task<> AppState::syncNow() { return runExport(session(), std::nullopt); }

QCoro::Task<> AppState::runExport(ExportSession session, std::optional<RoundCheck> check) {
  const QPointer<AppState> self(this);
  if (isSyncing_) co_return;
  // An automatic run exports what its check looked at.
  const bool automatic = check.has_value();
  const std::set<std::string> wanted = automatic ? check->selected : selected_;
  std::vector<ChatInfo> picked;
  for (const ChatInfo& chat : chats_) {
    if (wanted.contains(chat.guid)) picked.push_back(chat);
  }
  if (picked.empty()) {
    setStatus("Select at least one chat");
    co_return;
  }
  setIsSyncing(true);
  // An automatic run's error stays in view until a run succeeds.
  if (!automatic || !autoExportError_) setStatus("Syncing…");
  lastRun_.reset();
  // One run: the source resolved once, the names, the export, the signature after, the chat list.
  const QFuture<RunOutcome> running =
      automatic ? QtConcurrent::run(&runRound, session, std::move(*check), std::move(picked), chatList_)
                : QtConcurrent::run(&syncNowRun, session, selected_, std::move(picked), outputFolder_, chatList_);
  RunOutcome outcome = co_await running;
  if (!self) co_return;
  names_ = std::move(outcome.names);
  lastRun_ = std::move(outcome.ran);
  const SyncResult& result = outcome.result;
  setIsSyncing(false);
  if (result.skipped) {
    // Another process (vantori-export from a timer, say) is exporting; the next tick tries again.
    setStatus("Another export is running · skipped this time");
    co_return;
  }
  lastRunFailed_ = !result.errors.empty();
  if (!result.errors.empty()) {
    std::string error = "Error: " + result.errors.front();
    setStatus(error);
    if (automatic && autoExportError_ != error) {
      autoExportError_ = error;
      const FailureStep step = outcome.sourceFailed ? FailureStep::source : FailureStep::folder;
      Q_EMIT autoExportFailed(QString::fromStdString(error), QString::fromStdString(nextStep(step)));
    }
  } else {
    autoExportError_.reset();
    const std::string time = locale_format::shortTime(seams_.clock->now());
    if (result.added == 0) {
      setStatus("Up to date · " + time);
    } else {
      setStatus("Added " + counted(result.added, "message", "messages") + " in " +
                counted(result.chatsTouched, "chat", "chats") + " · " + time);
    }
  }
  // The outcome stays on the status line; a failed read of the list still replaces it.
  if (outcome.chats) applyChats(std::move(*outcome.chats), /*keepStatus=*/true);
}

QCoro::Task<> AppState::prepareTransfer() {
  return prepareTransferOf(selected_.size() == 1 ? *selected_.begin() : std::string());
}

void AppState::dismissTransfer() {
  setTransferQR(std::nullopt);
  setTransferFileName(std::nullopt);
  setTransferChatTitle(std::nullopt);
}

QCoro::Task<> AppState::prepareTransferAgain() { return prepareTransferOf(transferChatGuid_.value_or(std::string())); }

QCoro::Task<> AppState::prepareTransferOf(std::string guid) {
  const QPointer<AppState> self(this);
  const ChatInfo* found = nullptr;
  if (!guid.empty()) {
    for (const ChatInfo& chat : chats_) {
      if (chat.guid == guid) {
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
  transferChatGuid_ = chat.guid;
  setTransferSent(false);
  // Both steps run over the session of this moment, so that the source is resolved once.
  const ExportSession preparing = session();
  TransferStart start = co_await QtConcurrent::run(&beginTransfer, preparing);
  if (!self) co_return;
  names_ = start.names;
  setTransferChatTitle(Exporter::title(chat, names_));
  setStatus("Preparing selected chat…");
  const std::filesystem::path folder = outputFolder_;
  const TransferOutcome exported = co_await QtConcurrent::run(&exportForTransfer, preparing, std::move(start), chat, folder);
  if (!self) co_return;
  setIsSyncing(false);
  if (!exported.result.errors.empty()) {
    setStatus("Error: " + exported.result.errors.front());
    co_return;
  }
  if (!exported.item) {
    setStatus("The Vantori text export could not be found");
    co_return;
  }
  const ManifestItem& item = *exported.item;
  if (item.size > kMaxTransferSize) {
    setStatus("This chat is too large to send (over 64 MB).");
    co_return;
  }
  if (!server_) {  // a sample controller serves nothing
    setStatus(kNoLinkText);
    co_return;
  }
  setTransferFileName(item.file);
  transferItem_ = item;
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

void AppState::installSentHandler() {
  const QPointer<AppState> weak(this);
  server_->onTransferSent = [weak] {
    // Called on the server thread, like the ready handler.
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [weak] {
          if (!weak || !weak->transferQR_) return;
          weak->setTransferSent(true);
          weak->followTransferClock();
        },
        Qt::QueuedConnection);
  };
}

void AppState::serverReady(std::uint16_t port) {
  serverPort_ = port;
  makeTransferQR();
}

void AppState::makeTransferQR() {
  if (!server_ || !serverPort_ || !transferItem_) {
    setStatus(kNoLinkText);
    return;
  }
  const std::optional<std::string> host = seams_.addressLookup->localIPv4();
  if (!host) {
    setStatus(kNoLinkText);
    return;
  }
  const auto transfer = server_->issueTransfer(*transferItem_);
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
  transferExpiry_ = seams_.clock->now() + kTransferLifetime;
  setTransferQR(std::move(image));
  transferStatus_ = transferStatus();
  setStatus(*transferStatus_);
  if (transferClock_ == nullptr) {
    transferClock_ = new QTimer(this);
    transferClock_->setInterval(1000);
    connect(transferClock_, &QTimer::timeout, this, [this] { followTransferClock(); });
  }
  transferClock_->start();
}

std::string AppState::transferStatus() const {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(transferExpiry_.value_or(now()) - now()).count();
  if (left <= 0) return transferSent_ ? "Sent to your iPhone · the link has expired" : "The transfer link has expired";
  // Rounded up, as the card counts: the last seconds still read one minute.
  const std::string minutes = counted((left + 59) / 60, "minute", "minutes");
  return (transferSent_ ? "Sent to your iPhone · link expires in " : "Ready to scan · link expires in ") + minutes;
}

void AppState::followTransferClock() {
  if (!transferExpiry_) {
    if (transferClock_ != nullptr) transferClock_->stop();
    return;
  }
  const std::string wanted = transferStatus();
  if (now() >= *transferExpiry_ && transferClock_ != nullptr) transferClock_->stop();
  // Another outcome (an export run, say) has taken the line since: it stays.
  if (!transferStatus_ || status_ != *transferStatus_ || wanted == status_) return;
  transferStatus_ = wanted;
  setStatus(wanted);
}

}  // namespace vantori
