// Test helper: a SQLite VFS that wraps the default one and fails a chosen call, so that tests can see what
// the state map and its users make of a failing disk. Installed as the process's default VFS, so every
// handle the state map opens goes through it without the product knowing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::sqlitesmap::faultvfs {

// The calls that can be made to fail. Only acquisitions count as locks: releasing a lock is never failed,
// since SQLite ignores that outcome and a lock kept by the shim would hold every other connection.
enum class Op {
  Open,     // xOpen of a file: SQLITE_CANTOPEN
  Read,     // xRead: SQLITE_IOERR_READ
  Write,    // xWrite: SQLITE_FULL, a full disk; the first failing write puts half of its bytes on the disk
  Sync,     // xSync: SQLITE_IOERR_FSYNC
  Truncate, // xTruncate: SQLITE_IOERR_TRUNCATE
  Lock,     // xLock: SQLITE_IOERR_LOCK
  ShmMap,   // xShmMap: SQLITE_IOERR_SHMMAP
  ShmLock,  // xShmLock taking a lock: SQLITE_IOERR_SHMLOCK
};
inline constexpr int kOpCount = 8;

std::string_view OpName(Op op);
// The SQLite result code a failed call of this kind returns.
int OpError(Op op);

// Registers the shim as the default VFS (once per process; later calls do nothing). Must be called before
// the first SQLite handle of the test is opened. Thread-safe.
void Install();

// Only files whose full name starts with prefix are counted and failed (the database, its "-wal" and
// "-shm" files); an empty prefix means every named file. Applies to files opened from now on.
void Watch(const std::string& prefix);

// Counts from zero again and fails the nth call (1-based) of kind op on a watched file; with sticky every
// later call of that kind fails too, as on a disk that stays full. Thread-safe: calls from every thread
// count, in the order they reach the shim.
void Arm(Op op, int64_t nth, bool sticky);
// Counts from zero again and fails nothing.
void Disarm();

// Calls of kind op counted since the last Arm or Disarm.
int64_t Count(Op op);
// How many calls were failed since the last Arm.
int64_t Failed();

}  // namespace quillon::sqlitesmap::faultvfs
