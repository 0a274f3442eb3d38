#include "db/read_only_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"

namespace vantori::sqlite {
namespace {

constexpr const char* kName = "vantori-read-only";

// The byte of a -shm on which every connection that uses it holds a read lock, in SQLite's unix file
// system (after 120 bytes of index header and 8 lock bytes).
constexpr off_t kShmInUseByte = 128;

using FileID = std::pair<dev_t, ino_t>;

// What the file system keeps for the process: the default file system it reads through, and the -shm
// files that connections of this process share with a live writer. POSIX locks belong to the
// process, so a descriptor opened and closed on such a file would drop the locks those connections
// hold there: it is never probed while listed.
struct Below {
  sqlite3_vfs* parent = nullptr;
  std::mutex mutex;
  std::map<FileID, int> sharedIndexes;
};

enum class IndexMode : unsigned char { undecided, own, shared };

// A WAL index in the connection's memory: the regions SQLite maps, zeroed when first mapped, so that
// SQLite rebuilds the index from the -wal.
struct OwnIndex {
  std::vector<std::unique_ptr<std::byte[]>> regions;
};

// SQLite hands xOpen szOsFile bytes: this header first, the default file system's file after it.
// Plain data, set up by xOpen; SQLite owns the memory.
struct File {
  sqlite3_file base;
  sqlite3_file* real;    // nullptr for a -wal that does not exist
  Below* below;
  const char* database;  // the main database's name (for its -shm); nullptr for other files
  OwnIndex* index;
  IndexMode mode;
  FileID shm;            // the -shm shared, while mode is shared
};

static_assert(alignof(File) <= 8, "SQLite aligns file objects to 8 bytes");
constexpr std::size_t kRealOffset = (sizeof(File) + 7) / 8 * 8;

File& self(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }
sqlite3_file* real(sqlite3_file* file) { return self(file).real; }
const sqlite3_io_methods& below(sqlite3_file* file) { return *real(file)->pMethods; }

enum class Kind { regular, missing, special, unknown };

// What is at `name`, found without reading it: an O_PATH descriptor starts no read (a FIFO would
// block the open) and, when closed, drops none of this process's locks on the file.
Kind kindOf(const char* name) {
  const FileDescriptor fd(::open(name, O_PATH | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Kind::missing : Kind::unknown;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Kind::unknown;
  return S_ISREG(info.st_mode) ? Kind::regular : Kind::special;
}

// True when another process uses the -shm at `path` (the file `id`).
bool heldByAnother(const std::string& path, FileID id) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || FileID(info.st_dev, info.st_ino) != id) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kShmInUseByte;
  probe.l_len = 1;
  return ::fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Picks the index of a main database file at its first mapping: the live writer's -shm when
// another process holds it (its locks keep the writer from overwriting what this connection reads),
// else one of its own; throws std::bad_alloc.
void decide(File& f) {
  f.mode = IndexMode::own;
  if (f.database == nullptr) return;
  const std::string shm = std::string(f.database) + "-shm";
  struct stat info {};
  if (::lstat(shm.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const FileID id(info.st_dev, info.st_ino);
  const std::lock_guard lock(f.below->mutex);
  auto& shared = f.below->sharedIndexes;
  if (auto found = shared.find(id); found != shared.end()) {
    ++found->second;
  } else if (heldByAnother(shm, id)) {
    shared.emplace(id, 1);
  } else {
    return;
  }
  f.mode = IndexMode::shared;
  f.shm = id;
}

// Drops the connection's index: its own memory, or its share of the writer's -shm.
void release(File& f) noexcept {
  if (f.mode == IndexMode::shared) {
    const std::lock_guard lock(f.below->mutex);
    auto& shared = f.below->sharedIndexes;
    if (auto found = shared.find(f.shm); found != shared.end() && --found->second == 0) shared.erase(found);
  }
  delete f.index;
  f.index = nullptr;
  f.mode = IndexMode::undecided;
}

// --- Files of the default file system, read-only.

int fileClose(sqlite3_file* file) {
  File& f = self(file);
  const int rc = f.real->pMethods->xClose(f.real);
  release(f);
  return rc;
}
int fileRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return below(file).xRead(real(file), out, amount, offset);
}
int refuseWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int refuseTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
// Nothing is ever written, so there is nothing to make durable.
int syncNothing(sqlite3_file*, int) { return SQLITE_OK; }
int fileSize(sqlite3_file* file, sqlite3_int64* size) { return below(file).xFileSize(real(file), size); }
int fileLock(sqlite3_file* file, int level) { return below(file).xLock(real(file), level); }
int fileUnlock(sqlite3_file* file, int level) { return below(file).xUnlock(real(file), level); }
int fileReserved(sqlite3_file* file, int* out) { return below(file).xCheckReservedLock(real(file), out); }
int fileControl(sqlite3_file* file, int op, void* argument) {
  return below(file).xFileControl(real(file), op, argument);
}
int fileSectorSize(sqlite3_file* file) { return below(file).xSectorSize(real(file)); }
int fileCharacteristics(sqlite3_file* file) { return below(file).xDeviceCharacteristics(real(file)); }

int shmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  File& f = self(file);
  try {
    if (f.mode == IndexMode::undecided) decide(f);
    if (f.mode == IndexMode::shared) return below(file).xShmMap(f.real, region, size, extend, out);
    // Every region exists from its first mapping, as in SQLite's own heap-memory index.
    if (f.index == nullptr) f.index = new OwnIndex;
    auto& regions = f.index->regions;
    const auto at = static_cast<std::size_t>(region);
    if (regions.size() <= at) regions.resize(at + 1);
    if (!regions[at]) regions[at] = std::make_unique<std::byte[]>(static_cast<std::size_t>(size));
    *out = regions[at].get();
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
}
int shmLock(sqlite3_file* file, int offset, int count, int flags) {
  // An index of its own has this connection as its only user.
  if (self(file).mode != IndexMode::shared) return SQLITE_OK;
  return below(file).xShmLock(real(file), offset, count, flags);
}
void shmBarrier(sqlite3_file* file) {
  if (self(file).mode == IndexMode::shared) {
    below(file).xShmBarrier(real(file));
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}
int shmUnmap(sqlite3_file* file, int) {
  File& f = self(file);
  // The writer's -shm is never deleted from here.
  const int rc = f.mode == IndexMode::shared ? below(file).xShmUnmap(f.real, 0) : SQLITE_OK;
  release(f);
  return rc;
}
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (below(file).iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return below(file).xFetch(real(file), offset, amount, out);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  if (below(file).iVersion < 3) return SQLITE_OK;
  return below(file).xUnfetch(real(file), offset, page);
}

constexpr sqlite3_io_methods kMethods = {
    3,           fileClose,      fileRead,       refuseWrite,    refuseTruncate, syncNothing,
    fileSize,    fileLock,       fileUnlock,     fileReserved,   fileControl,    fileSectorSize,
    fileCharacteristics, shmMap, shmLock,        shmBarrier,     shmUnmap,       fileFetch,
    fileUnfetch,
};

// --- A -wal that does not exist: an empty file, as SQLite finds a database whose last connection
// checkpointed and removed it.

int absentClose(sqlite3_file*) { return SQLITE_OK; }
int absentRead(sqlite3_file*, void* out, int amount, sqlite3_int64) {
  std::memset(out, 0, static_cast<std::size_t>(amount));
  return SQLITE_IOERR_SHORT_READ;
}
int absentSize(sqlite3_file*, sqlite3_int64* size) {
  *size = 0;
  return SQLITE_OK;
}
int absentLock(sqlite3_file*, int) { return SQLITE_OK; }
int absentReserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int absentControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int absentSectorSize(sqlite3_file*) { return 4096; }
int absentCharacteristics(sqlite3_file*) { return 0; }

constexpr sqlite3_io_methods kAbsentMethods = {
    1,          absentClose, absentRead,     refuseWrite,      refuseTruncate,       syncNothing, absentSize,
    absentLock, absentLock,  absentReserved, absentControl,    absentSectorSize,     absentCharacteristics,
    nullptr,    nullptr,     nullptr,        nullptr,          nullptr,              nullptr,
};

// --- The file system.

Below& belowOf(sqlite3_vfs* vfs) { return *static_cast<Below*>(vfs->pAppData); }
sqlite3_vfs& parentOf(sqlite3_vfs* vfs) { return *belowOf(vfs).parent; }

int vfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  Below& below = belowOf(vfs);
  File& f = self(file);
  f.base.pMethods = nullptr;
  f.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f.real->pMethods = nullptr;
  f.below = &below;
  f.database = nullptr;
  f.index = nullptr;
  f.mode = IndexMode::undecided;
  f.shm = {};

  // The files that lie beside the database; temporary files are the default file system's own.
  constexpr int kBeside = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;
  if ((flags & kBeside) != 0 && name != nullptr) {
    flags &= ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE);
    flags |= SQLITE_OPEN_READONLY;
    const Kind kind = kindOf(name);
    if (kind == Kind::special) return SQLITE_CANTOPEN;
    if (kind == Kind::missing && (flags & SQLITE_OPEN_WAL) != 0) {
      f.real = nullptr;
      f.base.pMethods = &kAbsentMethods;
      if (outFlags != nullptr) *outFlags = flags;
      return SQLITE_OK;
    }
  }
  const int rc = below.parent->xOpen(below.parent, name, f.real, flags, outFlags);
  if (rc != SQLITE_OK) {
    // A file the default file system left open would never be closed: SQLite sees none.
    if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
    return rc;
  }
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) f.database = name;
  f.base.pMethods = &kMethods;
  return SQLITE_OK;
}

// Nothing beside a database is ever deleted (SQLite would remove a -wal it finds beside an empty
// database, or one it checkpointed).
int vfsDelete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return parentOf(vfs).xAccess(&parentOf(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return parentOf(vfs).xFullPathname(&parentOf(vfs), name, size, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) { return parentOf(vfs).xDlOpen(&parentOf(vfs), name); }
void vfsDlError(sqlite3_vfs* vfs, int size, char* out) { parentOf(vfs).xDlError(&parentOf(vfs), size, out); }
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return parentOf(vfs).xDlSym(&parentOf(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) { parentOf(vfs).xDlClose(&parentOf(vfs), handle); }
int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return parentOf(vfs).xRandomness(&parentOf(vfs), size, out);
}
int vfsSleep(sqlite3_vfs* vfs, int microseconds) { return parentOf(vfs).xSleep(&parentOf(vfs), microseconds); }
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) { return parentOf(vfs).xCurrentTime(&parentOf(vfs), out); }
int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return parentOf(vfs).xGetLastError(&parentOf(vfs), size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs& parent = parentOf(vfs);
  if (parent.iVersion >= 2 && parent.xCurrentTimeInt64 != nullptr) return parent.xCurrentTimeInt64(&parent, out);
  double days = 0;
  const int rc = parent.xCurrentTime(&parent, &days);
  *out = static_cast<sqlite3_int64>(days * 86'400'000.0);
  return rc;
}

}  // namespace

const char* readOnlyVfs() {
  // SQLite keeps registered file systems for the life of the process, so these live as long.
  static Below below;
  static sqlite3_vfs vfs{};
  static std::once_flag once;
  std::call_once(once, [] {
    below.parent = sqlite3_vfs_find(nullptr);
    if (below.parent == nullptr) return;
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kRealOffset) + below.parent->szOsFile;
    vfs.mxPathname = below.parent->mxPathname;
    vfs.zName = kName;
    vfs.pAppData = &below;
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = vfsDlOpen;
    vfs.xDlError = vfsDlError;
    vfs.xDlSym = vfsDlSym;
    vfs.xDlClose = vfsDlClose;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = vfsGetLastError;
    vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    sqlite3_vfs_register(&vfs, 0);
  });
  return kName;
}

}  // namespace vantori::sqlite
