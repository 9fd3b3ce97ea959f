// The process-wide leveled logger: one key=value line per record in a size-rotated file.
//
// Every component logs through the package-level calls Error, Warn, Info and Debug with an alternating list
// of keys and values; the first pair names the component and carries the message:
//   level::Info("scanner-restsrv", "Allowed CPUs", "Previous", 8, "Current", 2);
// Until SetLogger installs a file logger, records are discarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quillon::level {

class RotatingWriter;

// One key or value of a record, converted from the caller's type at the call site.
class Value {
 public:
  enum class Kind { kNull, kText, kInt, kUint, kFloat, kBool, kUnsupported };

  Value(std::nullptr_t) : kind_(Kind::kNull) {}  // NOLINT: implicit by design, as are the ones below
  Value(const char* s) : kind_(s ? Kind::kText : Kind::kNull), text_(s ? s : "") {}
  Value(std::string_view s) : kind_(Kind::kText), text_(s) {}
  Value(const std::string& s) : kind_(Kind::kText), text_(s) {}
  Value(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(v);
    }
  }
  Value(double d) : kind_(Kind::kFloat), f_(d) {}
  Value(float f) : kind_(Kind::kFloat), f_(f) {}
  // An error is written as its message; a success (no error) as null.
  Value(const base::Error& e) : kind_(e.ok() ? Kind::kNull : Kind::kText), text_(e.message()) {}
  // Durations as 2.5s, 1m2.5s, 1h0m3s, 1.5ms.
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d) : Value(durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  // Points in time as RFC 3339 text in UTC.
  template <typename D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : Value(timeText(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t))) {}
  // A pointer is written as what it points to, a null pointer as null.
  template <typename T, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char>, int> = 0>
  Value(const T* p) : Value(p ? Value(*p) : Value(nullptr)) {}
  template <typename T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value(nullptr)) {}
  // Lists, maps and records are not written: "unsupported value type" (as a key: the pair is skipped).
  template <typename T>
  Value(const std::vector<T>&) : kind_(Kind::kUnsupported) {}
  template <typename K, typename V, typename... R>
  Value(const std::map<K, V, R...>&) : kind_(Kind::kUnsupported) {}
  template <typename K, typename V, typename... R>
  Value(const std::unordered_map<K, V, R...>&) : kind_(Kind::kUnsupported) {}
  template <typename T, typename... R>
  Value(const std::set<T, R...>&) : kind_(Kind::kUnsupported) {}
  template <typename T, std::enable_if_t<std::is_class_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
                                             !std::is_base_of_v<base::Error, T>,
                                         int> = 0>
  Value(const T&) : kind_(Kind::kUnsupported) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t asInt() const { return i_; }
  uint64_t asUint() const { return u_; }
  double asFloat() const { return f_; }

 private:
  static std::string durationText(std::chrono::nanoseconds d);
  static std::string timeText(std::chrono::system_clock::time_point t);

  Kind kind_ = Kind::kNull;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
};

// Encodes one record (level and timestamp pairs already included) as a line ending in '\n'.
// Fails with "invalid key" or "nil key" when a key is empty after cleaning or is null.
base::Result<std::string> EncodeRecord(std::span<const Value> keyvals);
// The line a logger writes for one record: "level" (when level is not null) and "ts" (ts in RFC 3339 with
// nanoseconds, UTC) ahead of keyvals, encoded as EncodeRecord does.
base::Result<std::string> EncodeStampedRecord(const char* level, std::chrono::system_clock::time_point ts,
                                              std::span<const Value> keyvals);

// The abstract logger. Implementations are safe for concurrent use.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void DebugV(std::span<const Value> keyvals) = 0;
  virtual void ErrorV(std::span<const Value> keyvals) = 0;
  virtual void InfoV(std::span<const Value> keyvals) = 0;
  // A record without a level pair; returns the write failure, if any.
  virtual base::Error LogV(std::span<const Value> keyvals) = 0;
  virtual void WarnV(std::span<const Value> keyvals) = 0;

  template <typename... A>
  void Debug(const A&... kv) {
    const Value v[] = {Value(kv)..., Value(nullptr)};
    DebugV(std::span<const Value>(v, sizeof...(A)));
  }
  template <typename... A>
  void Error(const A&... kv) {
    const Value v[] = {Value(kv)..., Value(nullptr)};
    ErrorV(std::span<const Value>(v, sizeof...(A)));
  }
  template <typename... A>
  void Info(const A&... kv) {
    const Value v[] = {Value(kv)..., Value(nullptr)};
    InfoV(std::span<const Value>(v, sizeof...(A)));
  }
  template <typename... A>
  base::Error Log(const A&... kv) {
    const Value v[] = {Value(kv)..., Value(nullptr)};
    return LogV(std::span<const Value>(v, sizeof...(A)));
  }
  template <typename... A>
  void Warn(const A&... kv) {
    const Value v[] = {Value(kv)..., Value(nullptr)};
    WarnV(std::span<const Value>(v, sizeof...(A)));
  }
};

// Discards everything.
class NopLogger final : public Logger {
 public:
  void DebugV(std::span<const Value>) override {}
  void ErrorV(std::span<const Value>) override {}
  void InfoV(std::span<const Value>) override {}
  base::Error LogV(std::span<const Value>) override { return {}; }
  void WarnV(std::span<const Value>) override {}
};

// Writes each record as one line to a size-rotated file (10 MB, 32 backups, UTC names, no compression).
// The file is opened on the first record, not here.
class FileLogger final : public Logger {
 public:
  FileLogger();
  ~FileLogger() override;

  void DebugV(std::span<const Value> keyvals) override;
  void ErrorV(std::span<const Value> keyvals) override;
  void InfoV(std::span<const Value> keyvals) override;
  base::Error LogV(std::span<const Value> keyvals) override;
  void WarnV(std::span<const Value> keyvals) override;

  // Settings of the rotating writer; each returns this logger so calls chain.
  FileLogger& SetLogfile(std::string path);
  FileLogger& SetMaxSize(int64_t megabytes);
  FileLogger& SetMaxBackups(int count);
  FileLogger& SetMaxAge(int days);
  FileLogger& SetLocalTime(bool local);
  FileLogger& SetCompress(bool compress);
  // For tests: the clock that stamps records and names rotated files.
  FileLogger& SetClock(std::chrono::system_clock::time_point (*now)());

  std::string GetFileName() const;
  base::Error Rotate();
  // Closes the current file; the next record reopens it.
  base::Error Close();

 private:
  void leveled(const char* level, std::span<const Value> keyvals);
  base::Error write(const char* level, std::span<const Value> keyvals);

  std::unique_ptr<RotatingWriter> filehandler_;
  std::chrono::system_clock::time_point (*now_)() = &std::chrono::system_clock::now;
};

// Replaces the process-wide logger (a NopLogger until then).
void SetLogger(std::shared_ptr<Logger> l);
std::shared_ptr<Logger> CurrentLogger();

template <typename... A>
void Error(const A&... kv) {
  CurrentLogger()->Error(kv...);
}
template <typename... A>
void Warn(const A&... kv) {
  CurrentLogger()->Warn(kv...);
}
template <typename... A>
void Info(const A&... kv) {
  CurrentLogger()->Info(kv...);
}
template <typename... A>
void Debug(const A&... kv) {
  CurrentLogger()->Debug(kv...);
}

}  // namespace quillon::level
