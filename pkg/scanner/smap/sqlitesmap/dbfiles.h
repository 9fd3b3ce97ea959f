// The state map's files on disk and who can open them. The database holds the path of every file of the
// volume, and so do SQLite's -wal and -shm files beside it: all of them are private to the process's user
// (base/privatefile.h), like the lock file (hold.h). Internal to the package (and its tests).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quillon::sqlitesmap {

// Platform part. The files beside dbFile that SQLite would not make private if it made them, which the state
// map therefore makes itself before SQLite opens the database and keeps when the last connection closes, so
// that SQLite never makes them anew: none on POSIX, where SQLite's unix layer gives its -wal and -shm files
// the database file's mode (and, for root, its owner); the -wal and -shm files on Windows, which would take
// the DACL their folder passes on.
std::vector<std::string> ownSiblings(const std::string& dbFile);

// Before SQLite opens dbFile: creates the database file, empty and private, where nothing is, then the files
// of ownSiblings likewise; existing files are left alone. The siblings it made go to *made. Errors: the
// system's ("create <path>: ...").
base::Error createPrivateFiles(const std::string& dbFile, std::vector<std::string>* made);

// Once this process holds the state map: makes its database file and the -wal and -shm files beside it
// private where they are the process's user's and others could open them (state maps of earlier versions
// were made with the default mode), with a warning in the log for each. A file of another user is left as
// it is, with a warning too. Never fails: a file whose permissions stay as they were still serves the scan.
void tightenStateMapFiles(const std::string& dbFile);

}  // namespace quillon::sqlitesmap
