// Stat records: what the scanner knows about one file or folder, whichever file system produced it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "pkg/tarselstat/mode.h"

namespace quillon::tarselstat {

// Entity type codes returned by Stat::Type.
inline constexpr int FileType = 1;
inline constexpr int DirType = 2;
inline constexpr int LinkType = 3;
inline constexpr int BlockDeviceType = 4;
inline constexpr int CharDeviceType = 5;
inline constexpr int SocketType = 6;
inline constexpr int PipeType = 7;
inline constexpr int UnknownType = 99;

// The untyped native record of an entry. Empty when there is none; the owning file system recognises its
// own records by their type (std::any_cast).
using NativeRecord = std::any;

// Output byte stream of ACL::Marshal.
class Writer {
 public:
  virtual ~Writer();
  // Writes all of bytes or fails.
  virtual base::Error Write(std::string_view bytes) = 0;
};

// Appends to a caller-owned string; never fails.
class BufferWriter final : public Writer {
 public:
  explicit BufferWriter(std::string& out) : out_(out) {}
  base::Error Write(std::string_view bytes) override;

 private:
  std::string& out_;
};

// Access-control information of an entry. Immutable; safe to share between threads.
class ACL {
 public:
  virtual ~ACL();
  // Writes the canonical serialised form, the bytes the ACL checksum is computed over. Returns the first
  // write error of the stream.
  virtual base::Error Marshal(Writer& out) const = 0;
  // The implementation object itself (a pointer to it, valid while this ACL lives).
  virtual NativeRecord Sys() const = 0;
};

// The stat record of one entry. Immutable once returned; safe to share between threads.
class Stat {
 public:
  virtual ~Stat();
  // Never null for records of a file system.
  virtual std::shared_ptr<const tarselstat::ACL> ACL() const = 0;
  // True when the directory bit of Mode is set.
  virtual bool IsDir() const = 0;
  // Last write time, 100 ns resolution.
  virtual base::TimePoint ModTime() const = 0;
  virtual EntryMode Mode() const = 0;
  // Last path element.
  virtual const std::string& Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual NativeRecord Sys() const = 0;
  // POSIX st_mode: what is stored and sent.
  virtual uint32_t SystemMode() const = 0;
  // Entity type code (FileType, DirType, ...).
  virtual int Type() const = 0;
};

using StatPtr = std::shared_ptr<const Stat>;
using ACLPtr = std::shared_ptr<const ACL>;

}  // namespace quillon::tarselstat
