// The mode words under package fs's own names. They are defined with the stat records in package
// tarselstat, which must not depend on package fs.
#pragma once

#include "pkg/tarselstat/mode.h"

namespace quillon::fs {

using tarselstat::EntryMode;
using tarselstat::ModeDir;
using tarselstat::ModeSymlink;
using tarselstat::ModeDevice;
using tarselstat::ModeNamedPipe;
using tarselstat::ModeSocket;
using tarselstat::ModeCharDevice;
using tarselstat::ModeIrregular;
using tarselstat::ModePerm;
using tarselstat::ModeType;
using tarselstat::IsDirMode;
using tarselstat::IsRegularMode;
using tarselstat::IsSymlinkMode;

}  // namespace quillon::fs
