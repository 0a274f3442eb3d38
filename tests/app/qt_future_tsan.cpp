// Only in ThreadSanitizer builds (the tsan preset). Qt is not instrumented, so the ordering that
// QFuture's shared state gives inside libQt6Core is invisible to ThreadSanitizer: a QtConcurrent
// task taken by a pool thread seems to race the thread that built it (the pool's queue lock is
// Qt's own), and a future's results seem to race whoever frees them last (the reference count is
// Qt's own). These definitions stand in, for this test program's calls, for the three
// QFutureInterfaceBase members that mark those points; each tells ThreadSanitizer about the
// ordering and then calls Qt's own definition.
#if defined(__SANITIZE_THREAD__)

#include <dlfcn.h>

#include <QFutureInterfaceBase>

extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);

namespace {

// Qt's definition of the member `symbol` names, found past this program in the link order.
template <typename Function>
Function qtCore(const char* symbol) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

// One address per shared future state, the same from every QFuture and QFutureInterface of it.
void* stateOf(const QFutureInterfaceBase& future) {
  return const_cast<QtPrivate::ResultStoreBase*>(&future.resultStoreBase());
}

}  // namespace

// WORKAROUND: ThreadSanitizer cannot see libQt6Core's synchronisation. The submitting thread
// reports the task started before QThreadPool::start hands it over...
void QFutureInterfaceBase::reportStarted() {
  static const auto qt = qtCore<void (*)(QFutureInterfaceBase*)>("_ZN20QFutureInterfaceBase13reportStartedEv");
  __tsan_release(stateOf(*this));
  qt(this);
}

// ...and the pool thread asks whether it was cancelled before it runs it.
bool QFutureInterfaceBase::isCanceled() const {
  static const auto qt = qtCore<bool (*)(const QFutureInterfaceBase*)>("_ZNK20QFutureInterfaceBase10isCanceledEv");
  const bool canceled = qt(this);
  __tsan_acquire(stateOf(*this));
  return canceled;
}

// Dropping a reference publishes this holder's accesses; the last one sees all of them.
bool QFutureInterfaceBase::derefT() const noexcept {
  static const auto qt = qtCore<bool (*)(const QFutureInterfaceBase*)>("_ZNK20QFutureInterfaceBase6derefTEv");
  void* const state = stateOf(*this);
  __tsan_release(state);
  const bool stillHeld = qt(this);
  if (!stillHeld) __tsan_acquire(state);
  return stillHeld;
}

#endif
