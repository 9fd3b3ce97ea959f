// The mount table of the process (/proc/self/mountinfo), parsed from its text: which mount the recorder
// watches, and whether it was unmounted or remounted since. Free functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::recorder {

// One line of mountinfo, its paths and options unescaped.
struct Mount {
  int ID = 0;
  int Parent = 0;
  unsigned Major = 0;
  unsigned Minor = 0;
  std::string Root;          // the folder of the file system mounted here
  std::string Point;         // where, in this process's view
  std::string Options;       // the mount's own options (rw, nosuid, relatime, ...)
  std::string FsType;
  std::string Source;
  std::string SuperOptions;  // the file system's options (size=, errors=, ...)
  bool operator==(const Mount&) const = default;
};

// The mounts of text, in its order; lines that do not parse are left out.
std::vector<Mount> ParseMountInfo(std::string_view text);

// The mount visible at point (the last one mounted there); nothing when point is no mount point.
std::optional<Mount> MountAt(const std::vector<Mount>& mounts, const std::string& point);

// How a mount changed.
struct Change {
  bool Unmounted = false;  // no mount with its ID is left
  std::string What;        // otherwise: the options (or source, type, device) that changed, before -> after
};
// How the mount with before's ID differs in now; nothing when it is the same.
std::optional<Change> MountChange(const Mount& before, const std::vector<Mount>& now);

}  // namespace quillon::recorder
