// Files and folders that only the process's own user can open. What the scanner writes (the state map and its
// lock file, the results files, the logs) names every file of the volume, so none of it is left to the
// process's default permissions:
//   POSIX: files get mode 0600 and folders 0700 when they are created, whatever the umask (which can only
//   narrow them further);
//   Windows: a protected DACL granting full access to the process's user, SYSTEM and the Administrators and
//   nothing to anyone else, nothing inherited from the folder above; a folder passes the same entries on to
//   what is made in it.
// Permissions are given at creation, never by a change afterwards, which would leave a window in which
// another user could open the file. The native forms for code that opens files itself are in
// privatefile_posix.h and privatefile_windows.h. Thread-safe.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace quillon::base {

// What a look at an existing file found.
enum class PrivateState {
  kMissing,    // nothing is at the path
  kPrivate,    // a file of the process's user that nobody else can open
  kTightened,  // a file of the process's user that others could open; now they no longer can
  kStaysOpen,  // a file of the process's user that others can open and whose permissions could not be changed
  kNotOurs,    // a file of another user: left as it is
  kNotAFile,   // a folder, device, pipe or the like: left as it is
};

struct PrivateFileState {
  PrivateState State = PrivateState::kMissing;
  std::string Owner;  // kNotOurs: the owner as the system names it ("uid 65534", a SID on Windows)
  std::string Why;    // kStaysOpen: why its permissions stay (the system's message)
};

// Creates an empty private file at path when nothing is there (through a dangling symbolic link too, as the
// opens that follow it would); true when it made one. A file or anything else already at the path is left
// alone (false). Errors: the system's, with "create <path>" before its text.
Result<bool> CreatePrivateFile(const std::string& path);

// Makes an existing file of the process's user private (POSIX: clears the group and other bits; Windows:
// replaces its DACL with the private one), following a symbolic link at path. Files of other users and
// things that are no files are left alone and reported as such; nothing at the path is kMissing; a file
// system that keeps no permissions (FAT) or refuses the change gives kStaysOpen. Errors: the system's when
// the file cannot be opened or examined.
Result<PrivateFileState> TightenPrivateFile(const std::string& path);

// Creates the folder at path and each missing folder above it, private. Folders that exist are left as they
// are. Errors: the system's for the first folder that could not be made, "<path> is not a folder" when a
// file stands in the way.
Error MakePrivateDirs(const std::string& path);

// Platform part of MakePrivateDirs: creates the one folder at path, private, its parent existing. false when
// something stands at the path already (it is left alone).
Result<bool> MakePrivateDir(const std::string& path);

}  // namespace quillon::base
