#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_seams.h"
#include "contacts/contact_names.h"
#include "db/chat_list_follower.h"
#include "export/run_signature.h"
#include "db/chat_info.h"
#include "export/manifest_item.h"
#include "qr/qr.h"
#include "session/export_session.h"
#include "session/places.h"
#include "session/settings.h"

namespace vantori {

class SyncServer;

// The one controller: the fields the panel shows, the three preferences, start-up, export runs,
// the automatic export and one-chat transfers. Lives on the main thread; every field is read and
// written there only. Every assignment to an observable field emits changed() once.
class AppState : public QObject {
  Q_OBJECT

 public:
  // The observable fields, in declaration order.
  enum class Field {
    chats,
    titles,
    selected,
    autoSync,
    outputFolder,
    status,
    needsAccess,
    isSyncing,
    transferQR,
    transferChatTitle,
    source,
    transferSent,
  };
  Q_ENUM(Field)

  // Why the Messages history could not be read at the last failed reload: where and the cause.
  struct AccessProblem {
    std::filesystem::path path;
    std::string cause;
    bool operator==(const AccessProblem&) const = default;
  };

  // Tag of the sample constructor.
  struct Preview {
    explicit Preview() = default;
  };
  static constexpr Preview preview{};

  // Reads the preferences in `places` (the Messages source from "source", else the default chat.db;
  // the region numbers are read in from "region", else the telephone locale), creates the server
  // (not started) and schedules the start-up task on the main thread; returns at once. Writes
  // nothing.
  explicit AppState(Places places, AppSeams seams = AppSeams::defaults(), QObject* parent = nullptr);

  // A sample controller over `places`: default fields, no preference read or written, nothing
  // scheduled, no server (a transfer only says the link could not be made). Writes nothing.
  AppState(Preview, Places places, AppSeams seams = AppSeams::defaults(), QObject* parent = nullptr);

  // Releases the fields and stops the server; pending tasks end where they next resume.
  ~AppState() override;

  // The fields, in declaration order; main thread.
  const std::vector<ChatInfo>& chats() const { return chats_; }
  const std::map<std::int64_t, std::string>& titles() const { return titles_; }
  const std::set<std::string>& selected() const { return selected_; }
  bool autoSync() const { return autoSync_; }
  const std::filesystem::path& outputFolder() const { return outputFolder_; }
  const std::string& status() const { return status_; }
  bool needsAccess() const { return needsAccess_; }
  bool isSyncing() const { return isSyncing_; }
  const std::optional<QRImage>& transferQR() const { return transferQR_; }
  const std::optional<std::string>& transferChatTitle() const { return transferChatTitle_; }
  const ContactNames& names() const { return names_; }
  std::optional<std::uint16_t> serverPort() const { return serverPort_; }
  // The Messages source: a database file or an iPhone backup folder.
  const std::filesystem::path& source() const { return source_; }
  // Set together with needsAccess by a failed reload (and cleared by a successful one).
  const std::optional<AccessProblem>& accessProblem() const { return accessProblem_; }
  const std::optional<std::string>& transferFileName() const { return transferFileName_; }
  // True once a chat list has been assigned (the first read finished, or a sample list was set).
  bool chatsLoaded() const { return chatsLoaded_; }
  // When the offered transfer code stops working; none while no code is offered.
  const std::optional<std::chrono::system_clock::time_point>& transferExpiry() const { return transferExpiry_; }
  // True once the phone has fetched the offered chat.
  bool transferSent() const { return transferSent_; }
  // The error of the last automatic run while no later run has succeeded.
  const std::optional<std::string>& autoExportError() const { return autoExportError_; }
  // True while the last export run (manual or automatic) failed and no later run has succeeded.
  bool lastRunFailed() const { return lastRunFailed_; }
  // The folders the root found for this controller.
  const Places& places() const { return places_; }
  // The controller's clock. Any thread.
  std::chrono::system_clock::time_point now() const { return seams_.clock->now(); }

  // Assignments; each notifies once. selected, autoSync and outputFolder also write their preference
  // (except on a sample controller).
  void setChats(std::vector<ChatInfo> chats);
  void setTitles(std::map<std::int64_t, std::string> titles);
  void setSelected(std::set<std::string> selected);
  void setAutoSync(bool autoSync);
  void setOutputFolder(std::filesystem::path folder);
  void setStatus(std::string status);
  void setNeedsAccess(bool needsAccess);
  void setTransferQR(std::optional<QRImage> image);
  void setTransferChatTitle(std::optional<std::string> title);
  // Also writes "source" (except on a sample controller); reads nothing by itself.
  void setSource(std::filesystem::path source);
  void setTransferSent(bool sent);
  // Not observable: changes without notice.
  // Setting another name (or none) also drops the transfer's item.
  void setTransferFileName(std::optional<std::string> fileName);
  // Not observable: it changes only just before needsAccess is assigned.
  void setAccessProblem(std::optional<AccessProblem> problem);

  // Reads the chat list of the source on a worker; on success the list, titles and summary, else
  // the access problem and "Can't read the Messages history" with the previous list kept. Main
  // thread.
  QCoro::Task<> reloadChats();

  // Opens the folder that holds the Messages database (or the home folder) so the user can place
  // the database there or fix its permissions; nothing without a URL opener. Main thread.
  void openAccessSettings();

  // Lets the user pick a Messages source (a database file or a backup folder); a choice is stored
  // in "source" and the names and chats are read from it. Cancel changes nothing. Main thread.
  QCoro::Task<> chooseSource();

  // Lets the user pick the output folder, starting at the parent of the current one (the home when
  // that is not a folder); cancel (or no folder chooser) changes nothing. Main thread, modal.
  void chooseFolder();

  // One export run of the selected chats; every outcome goes to status. Main thread.
  QCoro::Task<> syncNow();

  // Brings the one selected chat's export up to date and offers it as a QR transfer link; every
  // outcome goes to status. Main thread.
  QCoro::Task<> prepareTransfer();

  // The transfer card's Done: the code, the offered file and the chat's title go (in that order);
  // the status line, the server and the tickets it issued stay. Main thread.
  void dismissTransfer();

  // Prepares the chat of the last offered transfer again (a new code for it), whatever is selected
  // now; nothing without such a chat. Main thread.
  QCoro::Task<> prepareTransferAgain();

  // Brings the status line up to the offered code as of now(): the minutes left, whether the phone
  // has fetched it, and once it has run out that it has. Leaves another outcome on the line alone.
  // Runs by itself once a second while a code is offered. Main thread.
  void followTransferClock();

  // Where the next step lies when an automatic run fails.
  enum class FailureStep { source, folder };
  // The words of that step, for a desktop notification. Pure.
  static std::string nextStep(FailureStep step);

 Q_SIGNALS:
  // `field` was assigned (also when its value did not change).
  void changed(vantori::AppState::Field field);
  // The automatic export finished one check after its wait (with or without a run).
  void autoExportChecked();
  // An automatic run failed with `error`, other than the error of the run before it; `nextStep`
  // says what the user can do about it.
  void autoExportFailed(const QString& error, const QString& nextStep);

 private:
  QCoro::Task<> start();
  QCoro::Task<> autoExportLoop();
  // One export run of the selected chats over `session`; an automatic one (after its due `check`)
  // exports what the check looked at and skips when another process is exporting.
  QCoro::Task<> runExport(ExportSession session, std::optional<RoundCheck> check);
  // reloadChats; `keepStatus` leaves the status line alone when the read succeeds.
  QCoro::Task<> reload(bool keepStatus);
  // Shows a chat list read on a worker: the list, titles and summary, else the access problem.
  void applyChats(ChatsOutcome outcome, bool keepStatus);
  // The export session over the current source.
  ExportSession session() const;
  QCoro::Task<> prepareTransferOf(std::string guid);
  void installSentHandler();
  void makeTransferQR();
  void installReadyHandler();
  void serverReady(std::uint16_t port);
  void setIsSyncing(bool isSyncing);
  std::string chatSummary() const;
  std::string transferStatus() const;

  AppSeams seams_;
  Places places_;
  std::optional<Settings> settings_;  // none on a sample controller

  std::vector<ChatInfo> chats_;
  std::map<std::int64_t, std::string> titles_;
  std::set<std::string> selected_;
  bool autoSync_ = true;
  std::filesystem::path outputFolder_;
  std::string status_ = "Loading chats…";
  bool needsAccess_ = false;
  bool isSyncing_ = false;
  std::optional<QRImage> transferQR_;
  std::optional<std::string> transferChatTitle_;
  ContactNames names_;
  std::unique_ptr<SyncServer> server_;  // none on a sample controller
  std::optional<std::uint16_t> serverPort_;
  std::optional<std::string> transferFileName_;
  // The servable item of the transfer's chat, resolved once when it was exported; what the server
  // is handed for the ticket.
  std::optional<ManifestItem> transferItem_;
  std::filesystem::path source_;
  std::string region_;  // phone numbers are read as dialled there; "" for none
  std::optional<AccessProblem> accessProblem_;
  // Kept between reloads so that a reload reads only what changed; shared with the reload's worker.
  std::shared_ptr<ChatListFollower> chatList_ = std::make_shared<ChatListFollower>();
  // What the last successful export run read and left; a check that finds the same skips its run.
  std::optional<RunSignature> lastRun_;
  std::optional<std::string> transferChatGuid_;
  std::optional<std::chrono::system_clock::time_point> transferExpiry_;
  bool transferSent_ = false;
  bool chatsLoaded_ = false;
  std::optional<std::string> autoExportError_;
  bool lastRunFailed_ = false;
  // The status line the transfer's clock last set; the clock leaves any other text alone.
  std::optional<std::string> transferStatus_;
  QTimer* transferClock_ = nullptr;  // owned as a child; none on a sample controller
};

}  // namespace vantori
