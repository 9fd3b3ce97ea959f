/*
 * Tests a path's POSIX mode bits for owner-only access, and provides the loose modes and umask to
 * test against.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "scanner/cmd/quillon/private_testutil.h"

namespace quillon::cmd::privatetest {

std::string openToOthers(const std::string& path, bool folder) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder is "not a folder".
  if (::lstat(path.c_str(), &st) != 0) return "cannot stat: " + std::string(std::strerror(errno));
  if (folder != S_ISDIR(st.st_mode)) return folder ? "not a folder" : "not a file";
  const unsigned want = folder ? 0700 : 0600;
  const unsigned got = static_cast<unsigned>(st.st_mode) & 07777;
  // The match is exact: a file with 0640 gives "mode 0640, not 0600".
  if (got == want) return "";
  std::ostringstream out;
  out << "mode 0" << std::oct << got << ", not 0" << want;
  return out.str();
}

void openToEveryone(const std::string& path) { ::chmod(path.c_str(), 0644); }

// umask returns the previous mask, which the destructor restores; it applies to the whole process.
permissiveDefaults::permissiveDefaults() : saved_(::umask(0)) {}
permissiveDefaults::~permissiveDefaults() { ::umask(static_cast<mode_t>(saved_)); }

}  // namespace quillon::cmd::privatetest
