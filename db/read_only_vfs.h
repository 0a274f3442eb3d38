#pragma once

namespace vantori::sqlite {

// The name of a SQLite file system over the default one that reads a database where it lies and
// changes nothing there: the database, its rollback journal and its -wal are opened read-only and
// never created, written or deleted; a missing -wal reads as an empty one; a FIFO or device in
// their place is refused, never opened. A WAL database's index is kept in the connection's own
// memory and rebuilt from the -wal, so no -shm is made or touched, unless another process holds
// the -shm beside it (a live writer), whose index and locks are then shared as SQLite does.
// Registered with SQLite on the first call; opening with it fails when SQLite refused it. Any
// thread.
const char* readOnlyVfs();

}  // namespace vantori::sqlite
