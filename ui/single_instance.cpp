#include "ui/single_instance.h"

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace vantori {

namespace {

constexpr QByteArrayView kShowMessage = "show\n";

// True when `path` is a folder of this user that nobody else may enter; with `narrow`, one of
// ours found wider is narrowed to 0700 first. A symbolic link does not count.
bool isPrivateFolder(const std::filesystem::path& path, bool narrow) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
  if ((info.st_mode & 077) == 0) return true;
  return narrow && ::chmod(path.c_str(), 0700) == 0;
}

// Where this user's instance lock lives: $XDG_RUNTIME_DIR when it is set and private, else a
// "VantoriSync" folder of ours (0700) in the cache folder;
// nothing when neither can be had. Never a shared folder such as /tmp, where another user could
// plant a lock first.
std::optional<std::filesystem::path> instanceFolder(const Places& places) {
  if (places.runtime && isPrivateFolder(*places.runtime, false)) return *places.runtime;
  const std::filesystem::path& cache = places.cache;
  std::error_code error;
  std::filesystem::create_directories(cache, error);
  const std::filesystem::path ours = cache / "VantoriSync";
  if (::mkdir(ours.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!isPrivateFolder(ours, true)) return std::nullopt;
  return ours;
}

// True when `path` exists and belongs to another user: such a lock or socket is never obeyed.
bool ownedByAnother(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && info.st_uid != ::getuid();
}

}  // namespace

QString SingleInstance::path(const Places& places) {
  const std::optional<std::filesystem::path> place = instanceFolder(places);
  if (!place) return {};
  const QString folder = QString::fromStdString(place->string());
  // Instances over different homes export different chats; only one per home may run.
  const std::string homes = places.home.string() + '\n' + places.config.string() + '\n' + places.data.string();
  const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(homes), QCryptographicHash::Sha256);
  return folder + QStringLiteral("/vantori-sync-") + QString::number(getuid()) + QLatin1Char('-') +
         QString::fromLatin1(digest.toHex().left(12)) + QStringLiteral(".socket");
}

bool SingleInstance::claim(std::function<void()> show) {
  show_ = std::move(show);
  const QString path = SingleInstance::path(places_);
  // No private place for the lock: run without the one-instance guard rather than not at all.
  if (path.isEmpty()) return true;
  const QString lockPath = path + QStringLiteral(".lock");
  // Another user's lock or socket in our folder can only have been planted: it is removed, never
  // obeyed.
  if (ownedByAnother(lockPath)) QFile::remove(lockPath);
  if (ownedByAnother(path)) QFile::remove(path);
  if (ownedByAnother(lockPath) || ownedByAnother(path)) return true;
  lock_ = std::make_unique<QLockFile>(lockPath);
  // The lock is held for the whole life of the process: only a dead owner makes it stale.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    if (lock_->error() == QLockFile::LockFailedError) {
      // Another instance runs: ask it to show its panel (it may still be starting up).
      QElapsedTimer waited;
      waited.start();
      while (waited.elapsed() < 3000) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(500)) {
          socket.write(kShowMessage.data(), kShowMessage.size());
          socket.waitForBytesWritten(1000);
          socket.disconnectFromServer();
          if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(500);
          return false;
        }
        QThread::msleep(100);
      }
      return false;
    }
    // The lock cannot be made at all (no writable folder): run without the one-instance guard
    // rather than not at all.
    lock_.reset();
    return true;
  }
  QLocalServer::removeServer(path);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(path)) {
    QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] {
      while (QLocalSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QLocalSocket::readyRead, &server_, [this, socket] {
          if (socket->readAll().contains("show") && show_) show_();
        });
      }
    });
  }
  return true;
}

}  // namespace vantori
