/*
 * Appends wire records as JSON text to a caller's string, one document per call, each ended by a
 * newline. The public functions open an ObjectWriter, whose Key writes comma and key and hands
 * back the string, and an append helper puts the value there at once, so the order of calls is the
 * order of the text. Statistics are the only input that can fail to encode; the string is then cut
 * back to its length on entry. Nothing clears the string first, so callers do that between
 * documents.
 */
#include <array>
#include <charconv>
#include <cmath>

#include "base/utf8.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {

// Written by hand: no JSON library emits exactly this form (HTML-safe escapes, \ufffd for each invalid
// byte, fixed member order with omission rules, shortest floats), and the encoder sits on every batch.
namespace {

constexpr int kMaxDepth = 512;

// Control characters below 0x20 stay false and are escaped; DEL (0x7f) counts as safe and is
// copied unchanged.
constexpr std::array<bool, 128> makeSafeTable() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 128> kSafe = makeSafeTable();
constexpr char kHex[] = "0123456789abcdef";

void appendText(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const auto flush = [&](size_t upTo) { out.append(s.data() + start, upTo - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, sizeof esc);
        }
      }
      start = ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    // The size tells a bad byte from a real U+FFFD, which gives the same rune with size 3 and is
    // copied as it stands. Stepping over one byte at a time gives e2 82 two escapes.
    if (r.rune == base::kRuneError && r.size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush(i);
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += r.size;
    } else {
      i += r.size;
    }
  }
  flush(i);
  out.push_back('"');
}

template <typename Int>
void appendInt(std::string& out, Int v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room and its error code is not read.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Shortest text that reads back as the same double: plain digits for 1e-6 <= |v| < 1e21, exponent form
// (with at least one exponent digit, e-7 rather than e-07) outside that range.
base::Error appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return base::Error::Invalid("cannot encode a NaN or infinite number as JSON");
  char buf[64];
  const double a = std::fabs(v);
  // Zero is below 1e-6 but is kept out of the exponent form, which would write it as 0e+00.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // to_chars writes at least two exponent digits. For 1e-07, n is 5: the 7 moves over the 0 at
  // index 3 and n drops to 4. Positive exponents start at 21 here and have no leading zero.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

// Writes "{", then ",", before each member; the keys are constants that need no escaping.
class ObjectWriter {
 public:
  // Nothing is closed by a destructor: each writer needs one Close, and a nested writer needs it
  // before the outer one takes its next key.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // The caller appends exactly one value to the returned string before the next Key or Close, or
  // the JSON is broken.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void Close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendTextList(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendText(out, list[i]);
  }
  out.push_back(']');
}

void appendStat(std::string& out, const Stat& s) {
  ObjectWriter w(out);
  appendInt(w.Key("st_mtime"), s.MTime);
  appendBool(w.Key("is_dir"), s.IsDir);
  appendInt(w.Key("st_mode"), s.Mode);
  appendInt(w.Key("st_size"), s.Size);
  appendInt(w.Key("st_ino"), s.Ino);
  appendInt(w.Key("st_ino_high"), s.InoHigh);
  appendText(w.Key("aclsum"), s.ACLSum);
  appendText(w.Key("acl"), s.ACL);
  appendInt(w.Key("mdattr"), s.MDAttr);
  w.Close();
}

// Empty text and an absent stat leave out their keys, so an item with nothing set becomes {}. A
// stat that is present is written in full, zeros included.
void appendUploadItem(std::string& out, const UploadItem& item) {
  ObjectWriter w(out);
  if (!item.ServerPath.empty()) appendText(w.Key("server_path"), item.ServerPath);
  if (!item.DiskPath.empty()) appendText(w.Key("disk_path"), item.DiskPath);
  if (!item.ChangeType.empty()) appendText(w.Key("change_type"), item.ChangeType);
  if (item.Stat) appendStat(w.Key("stat"), *item.Stat);
  w.Close();
}

void appendInputItem(std::string& out, const InputItem& item) {
  ObjectWriter w(out);
  if (!item.ServerPath.empty()) appendText(w.Key("server_path"), item.ServerPath);
  if (!item.OpType.empty()) appendText(w.Key("op_type"), item.OpType);
  if (item.Stat) appendStat(w.Key("stat"), *item.Stat);
  w.Close();
}

base::Error appendAny(std::string& out, const nlohmann::json& v, int depth);

base::Error appendAnyMap(std::string& out, const StatsMap& m, int depth) {
  // The result map has depth 1 and each container inside adds one, so 512 is still written and 513
  // refused. Text appended before an error stays in out until appendStatOutput cuts it off.
  if (depth > kMaxDepth) return base::Error::Invalid("cannot encode JSON nested deeper than 512 levels");
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : m) {  // std::map keeps its keys in ascending byte order
    if (!first) out.push_back(',');
    first = false;
    appendText(out, key);
    out.push_back(':');
    if (auto err = appendAny(out, value, depth + 1); !err.ok()) return err;
  }
  out.push_back('}');
  return {};
}

// Signed and unsigned integers are separate cases, so values above the signed 64-bit limit keep
// their digits. Scalars end the recursion without a depth check.
base::Error appendAny(std::string& out, const nlohmann::json& v, int depth) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return {};
    case T::boolean: appendBool(out, *v.get_ptr<const nlohmann::json::boolean_t*>()); return {};
    case T::number_integer: appendInt(out, *v.get_ptr<const nlohmann::json::number_integer_t*>()); return {};
    case T::number_unsigned: appendInt(out, *v.get_ptr<const nlohmann::json::number_unsigned_t*>()); return {};
    case T::number_float: return appendFloat(out, *v.get_ptr<const nlohmann::json::number_float_t*>());
    case T::string: appendText(out, *v.get_ptr<const nlohmann::json::string_t*>()); return {};
    case T::object: return appendAnyMap(out, *v.get_ptr<const nlohmann::json::object_t*>(), depth);
    case T::array: {
      if (depth > kMaxDepth) return base::Error::Invalid("cannot encode JSON nested deeper than 512 levels");
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.get_ptr<const nlohmann::json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto err = appendAny(out, e, depth + 1); !err.ok()) return err;
      }
      out.push_back(']');
      return {};
    }
    case T::binary:
    case T::discarded: break;
  }
  return base::Error::Invalid("cannot encode binary or discarded values as JSON");
}

// Room for a list's JSON form without escapes (a batch is a few hundred kilobytes): reserved at once, so
// the text is not copied over and over while it grows.
constexpr size_t kStatKeysAndNumbers = 220;
// An upload item needs at most 59 bytes besides its text and stat: 17 + 15 + 17 + 8 for the keys
// with their punctuation and quotes, and one each for the closing brace and the comma.
constexpr size_t kItemKeys = 80;
// An estimate without effect on the output: escapes can exceed it (& takes six bytes), and the
// string then grows as usual.
size_t plainSize(const std::optional<Stat>& s) {
  return s ? kStatKeysAndNumbers + s->ACLSum.size() + s->ACL.size() : 0;
}
size_t plainSize(const UploadItem& i) {
  return kItemKeys + i.ServerPath.size() + i.DiskPath.size() + i.ChangeType.size() + plainSize(i.Stat);
}
size_t plainSize(const InputItem& i) { return kItemKeys + i.ServerPath.size() + i.OpType.size() + plainSize(i.Stat); }
template <typename Item>
size_t plainSize(const std::vector<Item>& list) {
  size_t n = 0;
  for (const Item& i : list) n += plainSize(i);
  return n;
}

// Takes the parts rather than a RestOutput so that the service need not copy a batch into a record.
void appendRestOutput(std::string& out, int64_t rc, std::string_view message, const std::vector<UploadItem>& result) {
  ObjectWriter w(out);
  appendInt(w.Key("rc"), rc);
  appendText(w.Key("message"), message);
  if (!result.empty()) {
    // An empty result skips this block, so the reply has no result key at all. The 2 is for the
    // brackets.
    out.reserve(out.size() + plainSize(result) + 2);
    std::string& o = w.Key("result");
    o.push_back('[');
    for (size_t i = 0; i < result.size(); ++i) {
      if (i > 0) o.push_back(',');
      appendUploadItem(o, result[i]);
    }
    o.push_back(']');
  }
  w.Close();
  out.push_back('\n');
}

base::Error appendStatOutput(std::string& out, int64_t rc, std::string_view message, const StatsMap& stats) {
  // The cut on failure goes back to here and no further, so text the caller already had in the
  // string survives.
  const size_t mark = out.size();
  ObjectWriter w(out);
  appendInt(w.Key("rc"), rc);
  appendText(w.Key("message"), message);
  if (!stats.empty()) {
    if (auto err = appendAnyMap(w.Key("result"), stats, 1); !err.ok()) {
      out.resize(mark);
      return err;
    }
  }
  w.Close();
  out.push_back('\n');
  return {};
}

}  // namespace

// Integers, booleans and text cannot fail to encode, so this always returns ok.
base::Error encodeJSON(std::string& out, const ScanOptions& v) {
  ObjectWriter w(out);
  appendTextList(w.Key("root_paths"), v.RootPaths);
  appendText(w.Key("fset_dir"), v.FSetDir);
  appendInt(w.Key("scan_worker_count"), v.ScanWorkerCount);
  appendInt(w.Key("results_threshold"), v.ResultsThreshold);
  appendBool(w.Key("use_usn"), v.UseUSN);
  appendBool(w.Key("smart_scan"), v.SmartScan);
  appendBool(w.Key("force_scan"), v.ForceScan);
  appendInt(w.Key("ss_age_threshold"), v.SSAgeThreshold);
  appendBool(w.Key("skip_acl"), v.SkipACL);
  {
    // f writes into the same string as w and has to be closed before w.Key is called again.
    ObjectWriter f(w.Key("filters"));
    appendTextList(f.Key("exclude_folders"), v.Filters.ExcludeFolders);
    appendText(f.Key("exclude_extensions"), v.Filters.ExcludeExt);
    appendText(f.Key("include_extensions"), v.Filters.IncludeExt);
    f.Close();
  }
  appendText(w.Key("db_file_path"), v.DBFilePath);
  appendInt(w.Key("sqlite_n_conns"), v.SqliteNConn);
  appendInt(w.Key("walk_type"), v.WalkType);
  {
    ObjectWriter u(w.Key("usn_params"));
    appendBool(u.Key("is_refs"), v.USNWalkParams.IsReFS);
    appendInt(u.Key("journal_id"), v.USNWalkParams.JournalID);
    appendInt(u.Key("last_usn"), v.USNWalkParams.LastUSN);
    u.Close();
  }
  appendInt(w.Key("max_go_cpus"), v.MaxGoCPUs);
  appendBool(w.Key("enforce_scan_worker_count"), v.EnforceScanWC);
  // Left out at 0, as a peer that does not know the key sends it.
  if (v.JournalFullWalkDays != 0) appendInt(w.Key("journal_full_walk_days"), v.JournalFullWalkDays);
  w.Close();
  out.push_back('\n');
  return {};
}

base::Error encodeJSON(std::string& out, const std::vector<InputItem>& v) {
  // The 3 is for the two brackets and the newline. Unlike the result of a reply, an empty list is
  // written, as [].
  out.reserve(out.size() + plainSize(v) + 3);
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendInputItem(out, v[i]);
  }
  out += "]\n";
  return {};
}

base::Error encodeJSON(std::string& out, const RegisterInput& v) {
  ObjectWriter w(out);
  appendInt(w.Key("port"), v.Port);
  w.Close();
  out.push_back('\n');
  return {};
}

base::Error encodeJSON(std::string& out, const RestOutput& v) {
  appendRestOutput(out, v.Rc, v.Message, v.Result);
  return {};
}

base::Error encodeJSON(std::string& out, const StatOutput& v) {
  return appendStatOutput(out, v.Rc, v.Message, v.Result);
}

base::Error encodeJSON(std::string& out, const USNDetailOutput& v) {
  ObjectWriter w(out);
  appendInt(w.Key("rc"), v.Rc);
  appendText(w.Key("message"), v.Message);
  // Each is left out on its own when 0; a negative last_usn is still written.
  if (v.JournalID != 0) appendInt(w.Key("journal_id"), v.JournalID);
  if (v.LastUSN != 0) appendInt(w.Key("last_usn"), v.LastUSN);
  w.Close();
  out.push_back('\n');
  return {};
}

base::Error writeResponse(std::string& out, int64_t rc, std::string_view message,
                          const std::vector<UploadItem>& result) {
  appendRestOutput(out, rc, message, result);
  return {};
}

base::Error writeUSNDetailResponse(std::string& out, int64_t rc, std::string_view message, uint64_t journalID,
                                   int64_t lastUSN) {
  // The record is filled by position, so these values must stay in the order of its members.
  return encodeJSON(out, USNDetailOutput{rc, std::string(message), journalID, lastUSN});
}

base::Error writeTelemetryResponse(std::string& out, int64_t rc, std::string_view message, const StatsMap& stats) {
  return appendStatOutput(out, rc, message, stats);
}

}  // namespace quillon::cmd
