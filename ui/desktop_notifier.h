#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace vantori {

// Shows notes through the desktop's notification daemon (org.freedesktop.Notifications) on a
// D-Bus session, whatever the desktop and whether or not it has a tray; each note replaces the
// one sent before it. Main thread.
class DesktopNotifier : public QObject {
 public:
  // The daemon's id of a shown note, or none when no daemon took it.
  using Outcome = std::function<void(std::optional<quint32> id)>;

  // Talks to the daemon on `bus`.
  explicit DesktopNotifier(QDBusConnection bus, QObject* parent = nullptr);

  // Asks the daemon to show `summary` over `body`, as from Vantori Sync; returns at once.
  // `outcome` runs later on the main thread, with none when there is no bus, no daemon or an
  // error reply; not after the notifier is gone.
  void notify(const QString& summary, const QString& body, Outcome outcome = {});

 private:
  QDBusConnection bus_;
  quint32 shownId_ = 0;  // the note to replace; 0 for none
};

}  // namespace vantori
