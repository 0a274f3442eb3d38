/*
 * Sends a Notify call over D-Bus without blocking and handles the answer in a watcher's callback.
 * The id from a successful reply is kept and passed in calls made after it, so the daemon updates
 * that note instead of adding another.
 */
#include "ui/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

namespace vantori {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kAppId = QStringLiteral("app.vantori.VantoriSync");

// A daemon that is started on demand may take a while; one that never answers counts as none.
constexpr int kReplyTimeoutMs = 10000;

}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

void DesktopNotifier::notify(const QString& summary, const QString& body, Outcome outcome) {
  if (!bus_.isConnected()) {
    // Queued, not called directly, so the outcome runs after notify() has returned on this path
    // too.
    if (outcome) QTimer::singleShot(0, this, [outcome] { outcome(std::nullopt); });
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), kAppId);
  // The hint must travel as a D-Bus byte; a plain int would be marshalled as a different type.
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));  // normal
  call << QStringLiteral("Vantori Sync") << shownId_ << kAppId << summary << body << QStringList() << hints
       << qint32(-1);  // the daemon's own display time
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kReplyTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, outcome](QDBusPendingCallWatcher* done) {
    const QDBusPendingReply<quint32> reply = *done;
    // Deferred because the watcher is still emitting this signal.
    done->deleteLater();
    std::optional<quint32> id;
    // An error or timeout leaves shownId_ unchanged, so the next call still names the last
    // accepted note.
    if (!reply.isError()) {
      id = reply.value();
      shownId_ = *id;
    }
    if (outcome) outcome(id);
  });
}

}  // namespace vantori
