// A size-rotated log file: the current file plus timestamped backups beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillon::level {

// An open file that is only appended to. Platform files implement it.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all bytes with one system write where the platform allows.
  virtual base::Error Append(std::string_view data) = 0;
  virtual base::Error Close() = 0;
};
// Opens a file for appending, creating it private to the process's user (base/privatefile.h) when missing;
// returns its current size through size. An existing file keeps its permissions.
base::Error OpenAppendFile(const std::string& path, std::unique_ptr<AppendFile>* out, int64_t* size);

// RotatingWriter keeps at most maxSize bytes in the current file. Before a write that would pass the limit
// it renames the file to "<name>-<UTC time>.<ext>" and starts a new one, then deletes all but the newest
// maxBackups rotated files. New files, compressed copies and the folders it makes for them are private to
// the process's user. Thread-safe; the file stays open between writes.
class RotatingWriter {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  RotatingWriter();
  ~RotatingWriter();

  base::Error Write(std::string_view line);
  base::Error Rotate();
  base::Error Close();

  void SetFilename(std::string path);
  std::string Filename() const;
  void SetMaxSizeMB(int64_t mb);
  void SetMaxBackups(int n);
  void SetMaxAgeDays(int days);
  void SetLocalTime(bool local);
  void SetCompress(bool compress);
  void SetClock(Clock now);

  // The name a file rotated at time t gets: scan.log -> scan-2021-03-04T05-06-07.089.log.
  static std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t, bool local);

 private:
  std::string filenameLocked() const;
  int64_t maxBytesLocked() const;
  base::Error openExistingOrNewLocked(int64_t writeLen);
  base::Error openNewLocked();
  base::Error rotateLocked();
  void pruneLocked();

  mutable std::mutex mu_;
  std::string filename_;               // guarded by mu_
  int64_t maxSizeMB_ = 10;             // guarded by mu_
  int maxBackups_ = 32;                // guarded by mu_
  int maxAgeDays_ = 0;                 // guarded by mu_
  bool localTime_ = false;             // guarded by mu_
  bool compress_ = false;              // guarded by mu_
  Clock now_;                          // guarded by mu_
  std::unique_ptr<AppendFile> file_;   // guarded by mu_
  int64_t size_ = 0;                   // guarded by mu_: bytes in the current file
};

}  // namespace quillon::level
