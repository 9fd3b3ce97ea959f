/*
 * Turns alternating keys and values into one key=value line and passes it to a RotatingWriter. A
 * FileLogger call puts the level, if there is one, and the time ahead of the caller's pairs,
 * encodes the whole list, and writes only if encoding succeeded. If either step fails, it tries
 * once to log a warning that carries the error. The process-wide logger is a shared pointer
 * guarded by a mutex; callers take their own reference and log outside that lock.
 */
#include "logger/level/level.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "logger/level/rotating_writer.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillon::level {

std::string Value::durationText(std::chrono::nanoseconds d) { return base::FormatDuration(d); }
std::string Value::timeText(std::chrono::system_clock::time_point t) { return base::FormatRFC3339Nano(t); }

namespace {

// Runes that force quotes around a value and are dropped from a key: space and the control
// characters below it, '=', '"' and the decoder's error rune.
bool specialRune(char32_t r) { return r <= U' ' || r == U'=' || r == U'"' || r == base::kRuneError; }

// Floating-point values in their shortest round-trip digits; the exponent form ("1e+06", "1e-05") from a
// decimal exponent of 6 up or below -4.
std::string floatText(double v) {
  // NaN and infinities must leave here, as to_chars gives them no exponent for the parsing below
  // to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci = [-]d[.ddd]e[+-]XX
  const bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // Without the point, digits and exponent describe the number: 1234.5 gives "1.2345e+03", so
  // digits "12345" and exp 3.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::stoi(sci.substr(e + 1));
  std::string out;
  // 1500000 has digits "15" and exp 6, giving "1.5e+06"; the exponent is padded to at least two
  // digits.
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int mag = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exp >= 0) {
    // With exp 3, "12345" is split after four digits into "1234.5". With exp 2, a lone "2" is
    // padded with two zeros to "200".
    const size_t intDigits = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      out = digits + std::string(intDigits - digits.size(), '0');
    } else {
      out = digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  } else {
    // 0.00015 has digits "15" and exp -4, so three zeros follow the point.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return neg ? "-" + out : out;
}

void writeQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s);
    // Size 1 marks a byte that is not valid UTF-8. A properly encoded replacement character is
    // longer and is copied unchanged.
    if (r.rune == base::kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
}

// Writes text bare unless it holds a special rune, in which case all of it is quoted. The text
// "null" is quoted to tell it from a null value; empty text leaves nothing after the '='.
void writeText(std::string& out, std::string_view s) {
  if (s == "null") {
    out += "\"null\"";
    return;
  }
  for (std::string_view rest = s; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (specialRune(r.rune)) {
      writeQuoted(out, s);
      return;
    }
    rest.remove_prefix(r.size);
  }
  out.append(s);
}

// Null and unsupported values would come out empty here, so writeKey and writeValue handle those
// kinds first.
std::string printed(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return v.text();
    case Value::Kind::kInt:
      return std::to_string(v.asInt());
    case Value::Kind::kUint:
      return std::to_string(v.asUint());
    case Value::Kind::kFloat:
      return floatText(v.asFloat());
    case Value::Kind::kBool:
      return v.asInt() ? "true" : "false";
    default:
      return {};
  }
}

enum class KeyResult { kOk, kSkip, kInvalid, kNil };

// Appends the key without its special runes, so "Allowed CPUs" becomes AllowedCPUs. A key with
// nothing left is kInvalid.
KeyResult writeKey(std::string& out, const Value& k) {
  if (k.kind() == Value::Kind::kNull) return KeyResult::kNil;
  if (k.kind() == Value::Kind::kUnsupported) return KeyResult::kSkip;
  const std::string text = printed(k);
  const size_t start = out.size();
  for (std::string_view rest = text; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (!specialRune(r.rune)) out.append(rest.substr(0, r.size));
    rest.remove_prefix(r.size);
  }
  return out.size() == start ? KeyResult::kInvalid : KeyResult::kOk;
}

void writeValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kUnsupported:
      // Goes through writeText because its spaces require quotes.
      writeText(out, "unsupported value type");
      return;
    default:
      writeText(out, printed(v));
  }
}

}  // namespace

base::Result<std::string> EncodeRecord(std::span<const Value> keyvals) {
  std::string line;
  line.reserve(128);
  // Stands in for the value of a last key without one: a, 1, b gives a=1 b=(MISSING).
  const Value missing("(MISSING)");
  bool needSep = false;
  for (size_t i = 0; i < keyvals.size(); i += 2) {
    const Value& v = i + 1 < keyvals.size() ? keyvals[i + 1] : missing;
    // Taken before the separator, so skipping a pair also removes its space. An invalid or null
    // key instead fails the whole record.
    const size_t mark = line.size();
    if (needSep) line.push_back(' ');
    switch (writeKey(line, keyvals[i])) {
      case KeyResult::kSkip:
        line.resize(mark);
        continue;
      case KeyResult::kInvalid:
        return base::Error::Invalid("invalid key");
      case KeyResult::kNil:
        return base::Error::Invalid("nil key");
      case KeyResult::kOk:
        break;
    }
    line.push_back('=');
    writeValue(line, v);
    needSep = true;
  }
  line.push_back('\n');
  return line;
}

FileLogger::FileLogger() : filehandler_(std::make_unique<RotatingWriter>()) {}
// Defined here because destroying the unique_ptr needs the complete RotatingWriter, which the
// header only forward-declares.
FileLogger::~FileLogger() = default;

base::Result<std::string> EncodeStampedRecord(const char* level, std::chrono::system_clock::time_point ts,
                                              std::span<const Value> keyvals) {
  std::vector<Value> all;
  all.reserve(keyvals.size() + 4);
  if (level != nullptr) {
    all.emplace_back("level");
    all.emplace_back(level);
  }
  all.emplace_back("ts");
  all.emplace_back(base::FormatRFC3339Nano(ts));
  all.insert(all.end(), keyvals.begin(), keyvals.end());
  return EncodeRecord(all);
}

base::Error FileLogger::write(const char* level, std::span<const Value> keyvals) {
  base::Result<std::string> line = EncodeStampedRecord(level, now_(), keyvals);
  if (!line.ok()) return line.error();
  return filehandler_->Write(*line);
}

// The warning goes straight to write, so a second failure is dropped and cannot recurse.
void FileLogger::leveled(const char* level, std::span<const Value> keyvals) {
  base::Error err = write(level, keyvals);
  if (err.ok()) return;
  const Value warn[] = {Value("msg"), Value("Error in log"), Value("error"), Value(err.message())};
  write("warn", warn).IgnoreError();
}

void FileLogger::DebugV(std::span<const Value> kv) { leveled("debug", kv); }
void FileLogger::ErrorV(std::span<const Value> kv) { leveled("error", kv); }
void FileLogger::InfoV(std::span<const Value> kv) { leveled("info", kv); }
void FileLogger::WarnV(std::span<const Value> kv) { leveled("warn", kv); }

// Returns the first error even when the warning about it was written.
base::Error FileLogger::LogV(std::span<const Value> kv) {
  base::Error err = write(nullptr, kv);
  if (err.ok()) return err;
  const Value warn[] = {Value("msg"), Value("Error in log"), Value("error"), Value(err.message())};
  write("warn", warn).IgnoreError();
  return err;
}

FileLogger& FileLogger::SetLogfile(std::string path) {
  filehandler_->SetFilename(std::move(path));
  return *this;
}
FileLogger& FileLogger::SetMaxSize(int64_t megabytes) {
  filehandler_->SetMaxSizeMB(megabytes);
  return *this;
}
FileLogger& FileLogger::SetMaxBackups(int count) {
  filehandler_->SetMaxBackups(count);
  return *this;
}
FileLogger& FileLogger::SetMaxAge(int days) {
  filehandler_->SetMaxAgeDays(days);
  return *this;
}
FileLogger& FileLogger::SetLocalTime(bool local) {
  filehandler_->SetLocalTime(local);
  return *this;
}
FileLogger& FileLogger::SetCompress(bool compress) {
  filehandler_->SetCompress(compress);
  return *this;
}
// Sets both clocks so that record times and rotated file names agree.
FileLogger& FileLogger::SetClock(std::chrono::system_clock::time_point (*now)()) {
  now_ = now;
  filehandler_->SetClock(now);
  return *this;
}
std::string FileLogger::GetFileName() const { return filehandler_->Filename(); }
base::Error FileLogger::Rotate() { return filehandler_->Rotate(); }
base::Error FileLogger::Close() { return filehandler_->Close(); }

namespace {
std::mutex gLoggerMu;
// Call only with gLoggerMu held; the returned reference is to the shared pointer itself.
std::shared_ptr<Logger>& currentLocked() {
  static std::shared_ptr<Logger> current = std::make_shared<NopLogger>();
  return current;
}
}  // namespace

// Null becomes a NopLogger, so the package-level calls can use CurrentLogger's result unchecked.
void SetLogger(std::shared_ptr<Logger> l) {
  if (!l) l = std::make_shared<NopLogger>();
  std::lock_guard<std::mutex> lk(gLoggerMu);
  currentLocked() = std::move(l);
}

// Returns a copy, which keeps the logger alive through a call even if SetLogger replaces it
// meanwhile.
std::shared_ptr<Logger> CurrentLogger() {
  std::lock_guard<std::mutex> lk(gLoggerMu);
  return currentLocked();
}

}  // namespace quillon::level
