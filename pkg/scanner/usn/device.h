// The system calls the journal reader makes, behind one interface: the only place platform code goes. The
// Windows implementation is a thin layer over CreateFileW, DeviceIoControl, OpenFileById,
// GetFinalPathNameByHandleW and the file system's stat; the tests serve real changes of a temporary tree
// through an implementation of their own. Inputs and outputs are the byte layouts of layout.h, so every
// implementation moves bytes and none interprets records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/fs/fs.h"
#include "pkg/fs/winfs/fileinfo.h"

namespace quillon::usn {

// A file opened by its identifier. Owns its handle, released by the destructor. One thread at a time.
class OpenedFile {
 public:
  virtual ~OpenedFile();
  // The file's final path as UTF-16 units, drive-letter form of the name it was opened by (the \\?\ prefix
  // included, as the system reports it), written into buf with a terminating NUL. Returns, as the system
  // does, the path length in units without the NUL when it fits (result < buf.size()), or else the buffer
  // size it needs, NUL included (result >= buf.size()), with buf's contents unspecified. The error of the
  // system when the path cannot be obtained.
  virtual base::Result<uint32_t> FinalPathName(std::span<char16_t> buf) = 0;
};

// An open volume. Owns its handle, released by the destructor; files opened through it may outlive it
// (each owns its own handle). One thread at a time.
class Volume {
 public:
  virtual ~Volume();
  // A volume control: code with the input bytes in and room for the output in out. Returns the number of
  // bytes written to out (never more than out.size()), or the system's error.
  virtual base::Result<size_t> Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // Opens the file a FileIDDescriptor (24 bytes) names, with the right to read its attributes only, sharing
  // reads, writes and deletes (so a file another program holds open, even without sharing, still opens),
  // without following a final reparse point and with backup semantics. kNotFound when no such file exists,
  // kInvalid for a descriptor of another size or identifier type.
  virtual base::Result<std::unique_ptr<OpenedFile>> OpenByID(std::span<const uint8_t> descriptor) = 0;
};

// The journaled volumes of the system. Thread-safe.
class Device {
 public:
  virtual ~Device();
  // Opens the volume named by drive (for example "C:") for reading, sharing reads and writes. The caller
  // owns the volume.
  virtual base::Result<std::unique_ptr<Volume>> OpenVolume(const std::string& drive) = 0;
  // The file information of the entry at path itself, as the file system's Lstat reads it (a final link is
  // not followed). kNotFound for a missing path.
  virtual base::Result<winfs::FileInformation> FileInfo(const std::string& path) = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// Whether this system's journal records always carry 128-bit identifiers (version 3 records): on Linux, where
// they are file handles; on Windows the volume's file system decides (NTFS 64-bit, ReFS 128-bit).
bool SystemIdentifiersAre128Bit();

// The journal device of this system, with FileInfo through fsys on Windows (not null; the device keeps it)
// and through one lstat on Linux, where the security text FileInformation does not carry is not read. Where
// no change journal is kept every OpenVolume fails with kUnsupported; FileInfo works everywhere.
DevicePtr NewSystemDevice(fs::FileSystemPtr fsys);

// FileInfo through a file system's Lstat: the information a Windows stat record carries, or for a record of
// another file system the same derived from its name, native attribute record and mode. kInternal for a
// record that has neither.
base::Result<winfs::FileInformation> FileInfoByLstat(const fs::FileSystem& fsys, const std::string& path);

}  // namespace quillon::usn
