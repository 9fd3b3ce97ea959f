#include "logger/level/rotating_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/fspath.h"
#include "base/paths.h"
#include "base/privatefile.h"

namespace quillon::level {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr const char* kBackupTimeFormat = "%04d-%02d-%02dT%02d-%02d-%02d.%03d";

std::string errText(const std::error_code& ec) { return ec.message(); }

struct tm toTm(system_clock::time_point t, bool local) {
  const std::time_t secs = system_clock::to_time_t(t);
  struct tm out {};
  if (local) {
    localtime_r(&secs, &out);
  } else {
    gmtime_r(&secs, &out);
  }
  return out;
}

// Splits "dir/scan.log" into the backup prefix "scan-" and extension ".log".
std::pair<std::string, std::string> prefixAndExt(const std::string& filename) {
  const std::string base = base::nativepath::Base(filename);
  const std::string ext(base::nativepath::Ext(base));
  return {base.substr(0, base.size() - ext.size()) + "-", ext};
}

// Parses the backup time "2006-01-02T15-04-05.000"; false when the text is not exactly that shape.
bool parseBackupTime(std::string_view s, int64_t* millis) {
  if (s.size() != 23) return false;
  int y, mo, d, h, mi, se, ms;
  char tail;
  const std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms, &tail) != 7) {
    return false;
  }
  for (size_t i : {4u, 7u, 13u, 16u}) {
    if (s[i] != '-') return false;
  }
  if (s[10] != 'T' || s[19] != '.') return false;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return false;
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + milliseconds{ms};
  *millis = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  return true;
}

// Writes src as a gzip file dst, then removes src. dst is made anew (a copy left by an interrupted earlier
// attempt goes first), so it is as private as a new log.
base::Error gzipFile(const fs::path& src, const fs::path& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return base::Error::Other("can't open log file for compression: " + base::PathUtf8(src));
  std::error_code ec;
  fs::remove(dst, ec);
  std::unique_ptr<AppendFile> out;
  int64_t existing = 0;
  if (base::Error err = OpenAppendFile(base::PathUtf8(dst), &out, &existing); !err.ok() || existing != 0) {
    if (err.ok()) out->Close().IgnoreError();  // it came back between the removal and the open: not ours
    return base::Error::Other("can't create compressed log file: " + base::PathUtf8(dst));
  }
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for a gzip header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    out->Close().IgnoreError();  // the failure to start is what gets reported
    fs::remove(dst, ec);
    return base::Error::Other("can't start log file compression");
  }
  std::vector<char> inBuf(64 * 1024), outBuf(64 * 1024);
  bool ok = true;
  int flush = Z_NO_FLUSH;
  do {
    in.read(inBuf.data(), static_cast<std::streamsize>(inBuf.size()));
    zs.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    zs.avail_in = static_cast<uInt>(in.gcount());
    flush = in ? Z_NO_FLUSH : Z_FINISH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(outBuf.data());
      zs.avail_out = static_cast<uInt>(outBuf.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) ok = false;
      const size_t produced = outBuf.size() - zs.avail_out;
      if (ok && produced > 0 && !out->Append(std::string_view(outBuf.data(), produced)).ok()) ok = false;
    } while (ok && zs.avail_out == 0);
  } while (ok && flush != Z_FINISH);
  deflateEnd(&zs);
  if (!out->Close().ok()) ok = false;
  if (!ok || in.bad()) {
    fs::remove(dst, ec);
    return base::Error::Other("can't compress log file: " + base::PathUtf8(src));
  }
  fs::remove(src, ec);
  if (ec) return base::Error::Other("can't remove compressed log file: " + ec.message());
  return {};
}

}  // namespace

RotatingWriter::RotatingWriter() : now_(&system_clock::now) {}
RotatingWriter::~RotatingWriter() {
  std::lock_guard<std::mutex> lk(mu_);
  if (file_) file_->Close().IgnoreError();
}

std::string RotatingWriter::BackupName(const std::string& filename, system_clock::time_point t, bool local) {
  const auto [prefix, ext] = prefixAndExt(filename);
  const struct tm tm = toTm(t, local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, kBackupTimeFormat, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  const std::string dir = base::nativepath::Dir(filename);
  return base::nativepath::Join({dir, prefix + stamp + ext});
}

std::string RotatingWriter::filenameLocked() const {
  if (!filename_.empty()) return filename_;
  // No file set: a file in the temporary folder rather than losing records.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = ".";
  return base::PathUtf8(tmp / "quillon.log");
}

int64_t RotatingWriter::maxBytesLocked() const { return maxSizeMB_ * kMegabyte; }

base::Error RotatingWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lk(mu_);
  const int64_t n = static_cast<int64_t>(line.size());
  if (n > maxBytesLocked()) {
    return base::Error::Invalid("write length " + std::to_string(n) + " exceeds maximum file size " +
                                std::to_string(maxBytesLocked()));
  }
  if (!file_) {
    if (base::Error err = openExistingOrNewLocked(n); !err.ok()) return err;
  }
  if (size_ + n > maxBytesLocked()) {
    if (base::Error err = rotateLocked(); !err.ok()) return err;
  }
  base::Error err = file_->Append(line);
  // Count what was attempted: a short write still advanced the file.
  if (err.ok()) size_ += n;
  return err;
}

base::Error RotatingWriter::openExistingOrNewLocked(int64_t writeLen) {
  const std::string name = filenameLocked();
  std::error_code ec;
  const auto st = fs::status(base::Utf8Path(name), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Error::Other("error getting log file info: " + errText(ec));
  }
  if (!fs::exists(st)) return openNewLocked();
  const auto size = fs::file_size(base::Utf8Path(name), ec);
  if (ec) return base::Error::Other("error getting log file info: " + errText(ec));
  if (static_cast<int64_t>(size) + writeLen >= maxBytesLocked()) return rotateLocked();
  std::unique_ptr<AppendFile> f;
  int64_t cur = 0;
  if (base::Error err = OpenAppendFile(name, &f, &cur); !err.ok()) {
    // An existing file we cannot append to is moved aside rather than losing every later record.
    return openNewLocked();
  }
  file_ = std::move(f);
  size_ = cur;
  pruneLocked();
  return {};
}

base::Error RotatingWriter::openNewLocked() {
  const std::string name = filenameLocked();
  std::error_code ec;
  const fs::path parent = base::Utf8Path(name).parent_path();
  if (!parent.empty()) {
    // Folders made for the log are private, and so is whatever else is put in them later (the example
    // configurations keep the state map and the results beside the log).
    if (base::Error err = base::MakePrivateDirs(base::PathUtf8(parent)); !err.ok()) {
      return base::Error(err.kind(), "can't make directories for new logfile: " + err.message(), err.code());
    }
  }
  if (fs::exists(base::Utf8Path(name), ec)) {
    const std::string backup = BackupName(name, now_(), localTime_);
    fs::rename(base::Utf8Path(name), base::Utf8Path(backup), ec);
    if (ec) return base::Error::Other("can't rename log file: " + errText(ec));
  }
  std::unique_ptr<AppendFile> f;
  int64_t cur = 0;
  if (base::Error err = OpenAppendFile(name, &f, &cur); !err.ok()) {
    return base::Error(err.kind(), "can't open new logfile: " + err.message(), err.code());
  }
  file_ = std::move(f);
  size_ = cur;
  return {};
}

base::Error RotatingWriter::rotateLocked() {
  if (file_) {
    base::Error err = file_->Close();
    file_.reset();
    if (!err.ok()) return err;
  }
  if (base::Error err = openNewLocked(); !err.ok()) return err;
  pruneLocked();
  return {};
}

// Deletes rotated files beyond the newest maxBackups_ (and older than maxAgeDays_ when set), then compresses
// the rest when asked to. Runs right after the file is first opened and after each rotation; it is a
// directory listing every 10 MB of log, so it runs inline rather than on a thread of its own. Failures
// to delete or compress leave the files in place: losing a backup is worse than keeping one too many.
void RotatingWriter::pruneLocked() {
  const std::string name = filenameLocked();
  const auto [prefix, ext] = prefixAndExt(name);
  fs::path dir = base::Utf8Path(name).parent_path();
  if (dir.empty()) dir = ".";
  struct Backup {
    fs::path path;
    int64_t millis;
    bool compressed;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const std::string fn = base::PathUtf8(it->path().filename());
    if (fn.size() <= prefix.size() || fn.compare(0, prefix.size(), prefix) != 0) continue;
    for (const bool gz : {false, true}) {
      const std::string suffix = gz ? ext + ".gz" : ext;
      if (fn.size() < prefix.size() + suffix.size() ||
          fn.compare(fn.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      int64_t ms = 0;
      if (parseBackupTime(std::string_view(fn).substr(prefix.size(), fn.size() - prefix.size() - suffix.size()),
                          &ms)) {
        backups.push_back({it->path(), ms, gz});
        break;
      }
    }
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.millis > b.millis; });
  std::vector<Backup> keep;
  const int64_t cutoff =
      maxAgeDays_ > 0
          ? std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count() -
                int64_t{maxAgeDays_} * 24 * 3600 * 1000
          : INT64_MIN;
  std::vector<std::string> kept;  // names without ".gz": a file and its compressed copy count once
  for (const Backup& b : backups) {
    std::string key = base::PathUtf8(b.path);
    if (b.compressed) key.resize(key.size() - 3);
    const bool seen = std::find(kept.begin(), kept.end(), key) != kept.end();
    const bool tooMany = maxBackups_ > 0 && !seen && static_cast<int>(kept.size()) >= maxBackups_;
    if (tooMany || b.millis < cutoff) {
      std::error_code rec;
      fs::remove(b.path, rec);
      continue;
    }
    if (!seen) kept.push_back(key);
    keep.push_back(b);
  }
  if (!compress_) return;
  for (const Backup& b : keep) {
    if (b.compressed) continue;
    fs::path gz = b.path;
    gz += ".gz";
    gzipFile(b.path, gz).IgnoreError();
  }
}

base::Error RotatingWriter::Rotate() {
  std::lock_guard<std::mutex> lk(mu_);
  return rotateLocked();
}

base::Error RotatingWriter::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!file_) return {};
  base::Error err = file_->Close();
  file_.reset();
  return err;
}

void RotatingWriter::SetFilename(std::string path) {
  std::lock_guard<std::mutex> lk(mu_);
  if (path != filename_ && file_) {
    file_->Close().IgnoreError();
    file_.reset();
  }
  filename_ = std::move(path);
}
std::string RotatingWriter::Filename() const {
  std::lock_guard<std::mutex> lk(mu_);
  return filename_;
}
void RotatingWriter::SetMaxSizeMB(int64_t mb) {
  std::lock_guard<std::mutex> lk(mu_);
  maxSizeMB_ = mb;
}
void RotatingWriter::SetMaxBackups(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  maxBackups_ = n;
}
void RotatingWriter::SetMaxAgeDays(int days) {
  std::lock_guard<std::mutex> lk(mu_);
  maxAgeDays_ = days;
}
void RotatingWriter::SetLocalTime(bool local) {
  std::lock_guard<std::mutex> lk(mu_);
  localTime_ = local;
}
void RotatingWriter::SetCompress(bool compress) {
  std::lock_guard<std::mutex> lk(mu_);
  compress_ = compress;
}
void RotatingWriter::SetClock(Clock now) {
  std::lock_guard<std::mutex> lk(mu_);
  now_ = now;
}

}  // namespace quillon::level
