// The state map on SQLite: one database file per file set, with the transaction log inside it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "base/result.h"
#include "pkg/scanner/smap/smap.h"

namespace quillon::sqlitesmap {

// Page size of the iterators.
inline constexpr int batchcount = 64;
// The age of a row for which none was recorded.
inline constexpr int64_t maxAge = std::numeric_limits<int64_t>::max();

// Opens (creating when needed) the state map at dbName with nConn pooled connections (at least 1);
// useUSNJournal adds the file-identifier index to a newly created database. Errors carry SQLite's message:
// a file that is not a database, a SQLite database of another program (kInvalid), a folder that is
// missing or not writable. A state map that another process has open, or that another program keeps
// locked for longer than a short wait, fails within a few seconds with "state map <dbName> is in use by
// another process (...)". The state map keeps other processes out until Close: it holds a lock on the file
// "<dbName>-lock" beside it, shared with other opens of the same database within this process. Nothing is
// created but dbName, SQLite's "-wal" and "-shm" files and, for a state map opened successfully, the
// "-lock" file, which stays. Once the database file was moved, removed, replaced or written by another
// program while the state map is open, every write fails ("state map <dbName> was moved or removed while the
// scan ran", "state map <dbName> was changed by another program while the scan ran"), beginning with the
// first write after the change, or the one during which it happened.
// The caller owns the result; iterators it hands out keep it alive.
base::Result<std::shared_ptr<smap::SMap>> InitDB(const std::string& dbName, int nConn, bool useUSNJournal);

}  // namespace quillon::sqlitesmap
