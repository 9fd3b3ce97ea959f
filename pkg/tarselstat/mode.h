// The platform mode word of an entry, part of every stat record. Package fs takes these names over (see
// pkg/fs/mode.h), so the stat records need nothing from package fs.
#pragma once

#include <cstdint>

namespace quillon::tarselstat {

// Permission bits 0-8 in the POSIX arrangement plus the type bits below.
using EntryMode = uint32_t;

inline constexpr EntryMode ModeDir = 0x80000000;         // directory
inline constexpr EntryMode ModeSymlink = 0x08000000;     // symbolic link, also mount points and junctions
inline constexpr EntryMode ModeDevice = 0x04000000;      // device
inline constexpr EntryMode ModeNamedPipe = 0x02000000;   // named pipe
inline constexpr EntryMode ModeSocket = 0x01000000;      // socket
inline constexpr EntryMode ModeCharDevice = 0x00200000;  // character device, only with ModeDevice
inline constexpr EntryMode ModeIrregular = 0x00080000;   // irregular file
inline constexpr EntryMode ModePerm = 0777;

// The type mask; ModeCharDevice is deliberately outside it. None of these bits set means a regular file.
inline constexpr EntryMode ModeType =
    ModeDir | ModeSymlink | ModeDevice | ModeNamedPipe | ModeSocket | ModeIrregular;
static_assert(ModeType == 0x8F080000);

// The directory flag is the sign bit: the whole system tests for directories this way.
constexpr bool IsDirMode(EntryMode m) { return static_cast<int32_t>(m) < 0; }
constexpr bool IsRegularMode(EntryMode m) { return (m & ModeType) == 0; }
constexpr bool IsSymlinkMode(EntryMode m) { return (m & ModeSymlink) != 0; }

}  // namespace quillon::tarselstat
