#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QString>

#include <functional>
#include <memory>

#include "session/places.h"

namespace vantori {

// One running program per user session and home: a lock held for the life of the process, and
// a local socket on which a later start asks the running one to show its panel. Main thread.
class SingleInstance {
 public:
  // The local socket path of this user's instance for the home and XDG folders of `places`, in a
  // folder only this user can enter (made when missing); empty when there is none. The lock is
  // the same path with ".lock" added.
  static QString path(const Places& places);

  // The guard of the instance over `places`.
  explicit SingleInstance(Places places) : places_(std::move(places)) {}
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Makes this process the instance, after which `show` runs whenever a later start asks for
  // the panel. Returns false, having asked the running instance to show its panel, when one runs
  // already; true also when there is no private place for a lock, as the program then runs
  // without the guard rather than not at all.
  bool claim(std::function<void()> show);

 private:
  Places places_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  std::function<void()> show_;
};

}  // namespace vantori
