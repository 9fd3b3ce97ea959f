#include "scanner/cmd/quillon/config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fspath.h"
#include "base/text.h"
#include "base/utf8.h"
#include "pkg/scanner/scan/walkparams.h"

namespace quillon::cmd {

namespace {

constexpr const char* kTagStr = "tag:yaml.org,2002:str";
constexpr const char* kTagInt = "tag:yaml.org,2002:int";
constexpr const char* kTagBool = "tag:yaml.org,2002:bool";
constexpr const char* kTagNull = "tag:yaml.org,2002:null";
constexpr const char* kTagSeq = "tag:yaml.org,2002:seq";
constexpr const char* kTagMap = "tag:yaml.org,2002:map";
constexpr const char* kTagPrefix = "tag:yaml.org,2002:";
// yaml-cpp's tags for nodes written without one: "?" for plain scalars and collections, whose type follows
// from their text, "!" for quoted and block scalars, which are always texts.
constexpr const char* kUntaggedPlain = "?";
constexpr const char* kUntaggedText = "!";

// Longest piece of a value or key quoted in a message; the rest is cut off, so a hostile megabyte-long
// value cannot become a megabyte-long message.
constexpr size_t kShownBytes = 60;

std::string hex(uint32_t v, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; i--, v >>= 4) out[static_cast<size_t>(i)] = kDigits[v & 0xF];
  return out;
}

// A message is printed as one line: control characters and invalid bytes become escapes, and long text is
// cut at a character boundary.
std::string oneLine(std::string_view s, size_t maxBytes = std::string::npos) {
  std::string out;
  while (!s.empty()) {
    if (out.size() >= maxBytes) {
      out += "...";
      break;
    }
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.rune == base::kRuneError && r.size == 1) {
      out += "\\x" + hex(static_cast<unsigned char>(s[0]), 2);
    } else if (r.rune == '\n') {
      out += "\\n";
    } else if (r.rune == '\t') {
      out += "\\t";
    } else if (r.rune < 0x20 || r.rune == 0x7F || (r.rune >= 0x80 && r.rune < 0xA0)) {
      out += "\\x" + hex(r.rune, 2);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string shown(std::string_view s) { return oneLine(s, kShownBytes); }

std::string linePrefix(const YAML::Mark& mark) {
  return mark.is_null() ? "yaml: " : "yaml: line " + std::to_string(mark.line + 1) + ": ";
}

base::Error yamlError(const YAML::Exception& e) { return base::Error::Invalid(linePrefix(e.mark) + oneLine(e.msg)); }

base::Error lineError(int64_t line, const std::string& what) {
  return base::Error::Invalid("yaml: line " + std::to_string(line) + ": " + what);
}

std::string sizeLimitText() {
  return "a configuration may have at most " + std::to_string(kMaxConfigBytes) + " (" +
         std::to_string(kMaxConfigBytes >> 20) + " MiB)";
}

// --- Encoding -------------------------------------------------------------------------------------------
// yaml-cpp passes bytes through unchecked: a NUL ends up inside a value (and later cuts a path short) or
// turns into a misleading "unknown escape character", an EOT byte (its own end-of-text mark) confuses the
// parser, invalid UTF-8 would reach paths, which on Windows must be valid Unicode. So the text is brought to
// UTF-8 and checked here first, and the parser sees only characters YAML allows.

enum class Encoding { kUtf8, kUtf16BE, kUtf16LE, kUtf32BE, kUtf32LE };

// YAML's encoding detection: a byte order mark, else the pattern of NUL bytes an ASCII first character
// leaves in UTF-16 and UTF-32, else UTF-8.
Encoding detectEncoding(std::string_view s, size_t* bomBytes) {
  const auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  const auto nonZero = [&](size_t i) { return at(i) > 0; };
  *bomBytes = 0;
  if (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) return *bomBytes = 4, Encoding::kUtf32BE;
  if (at(0) == 0 && at(1) == 0 && at(2) == 0 && nonZero(3)) return Encoding::kUtf32BE;
  if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) return *bomBytes = 4, Encoding::kUtf32LE;
  if (nonZero(0) && at(1) == 0 && at(2) == 0 && at(3) == 0) return Encoding::kUtf32LE;
  if (at(0) == 0xFE && at(1) == 0xFF) return *bomBytes = 2, Encoding::kUtf16BE;
  if (at(0) == 0 && nonZero(1)) return Encoding::kUtf16BE;
  if (at(0) == 0xFF && at(1) == 0xFE) return *bomBytes = 2, Encoding::kUtf16LE;
  if (nonZero(0) && at(1) == 0) return Encoding::kUtf16LE;
  if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) *bomBytes = 3;
  return Encoding::kUtf8;
}

void appendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The characters YAML allows in a file: tab, line breaks and printable characters.
bool printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

base::Error notAllowed(int64_t line, char32_t c) {
  return lineError(line, "character U+" + hex(static_cast<uint32_t>(c), c > 0xFFFF ? 6 : 4) +
                             " is not allowed in a YAML file");
}

// UTF-16 or UTF-32 text (after its byte order mark) as UTF-8.
base::Result<std::string> utf8FromWide(std::string_view s, Encoding enc) {
  const bool wide32 = enc == Encoding::kUtf32BE || enc == Encoding::kUtf32LE;
  const bool bigEndian = enc == Encoding::kUtf16BE || enc == Encoding::kUtf32BE;
  const size_t unit = wide32 ? 4 : 2;
  const char* name = wide32 ? "UTF-32" : "UTF-16";
  const auto unitAt = [&](size_t pos) {
    uint32_t v = 0;
    for (size_t i = 0; i < unit; i++) {
      const uint32_t b = static_cast<unsigned char>(s[pos + (bigEndian ? i : unit - 1 - i)]);
      v = (v << 8) | b;
    }
    return v;
  };
  std::string out;
  out.reserve(s.size());
  int64_t line = 1;
  size_t pos = 0;
  while (pos < s.size()) {
    if (s.size() - pos < unit) return lineError(line, std::string("the text ends inside a ") + name + " character");
    uint32_t c = unitAt(pos);
    pos += unit;
    if (!wide32 && c >= 0xD800 && c <= 0xDBFF && s.size() - pos >= unit) {
      const uint32_t low = unitAt(pos);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        pos += unit;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return lineError(line, std::string("invalid ") + name);
    if (!printable(c)) return notAllowed(line, c);
    if (c == '\n') line++;
    appendUtf8(&out, c);
  }
  return out;
}

// The text as UTF-8 that holds only characters YAML allows; the first offending character is named with its
// line.
base::Result<std::string> checkedUtf8(const std::string& raw) {
  size_t bom = 0;
  const Encoding enc = detectEncoding(raw, &bom);
  std::string_view s(raw);
  s.remove_prefix(bom);
  if (enc != Encoding::kUtf8) return utf8FromWide(s, enc);
  int64_t line = 1;
  for (std::string_view rest = s; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (r.rune == base::kRuneError && r.size == 1) return lineError(line, "invalid UTF-8");
    if (!printable(r.rune)) return notAllowed(line, r.rune);
    if (r.rune == '\n') line++;
    rest.remove_prefix(r.size);
  }
  return std::string(s);
}

// --- Structure ------------------------------------------------------------------------------------------

// Reads the parser's events of the first document, the one YAML::Load builds, without building nodes, and
// throws at the first key written twice in a mapping (at any level, ignored keys included) and at nesting
// deeper than kMaxConfigNesting. The parser recurses once per level, so stopping at the limit keeps its
// stack small whatever the input; an alias is an event of its own, never an expansion of what it names.
class StructureCheck : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An alias to a scalar is that scalar as a key too.
    auto it = scalarAnchors_.find(anchor);
    node(mark, it == scalarAnchors_.end() ? nullptr : &it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    if (anchor != YAML::NullAnchor) scalarAnchors_[anchor] = value;
    node(mark, &value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(mark, false);
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(mark, true);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  struct Collection {
    bool isMap = false;
    bool atKey = true;                // in a mapping: the next node is a key, else its value
    std::unordered_set<std::string> keys;  // the scalar keys seen so far
  };

  // A node inside the innermost open collection; scalar is its text when it is a scalar (or names one).
  void node(const YAML::Mark& mark, const std::string* scalar) {
    if (open_.empty() || !open_.back().isMap) return;
    Collection& map = open_.back();
    if (map.atKey && scalar != nullptr && !map.keys.insert(*scalar).second) {
      // Which of the two values counts would be a guess; a key written twice is almost always an editing
      // mistake.
      throw YAML::ParserException(mark, "key " + shown(*scalar) + " is defined twice");
    }
    map.atKey = !map.atKey;
  }

  void open(const YAML::Mark& mark, bool isMap) {
    node(mark, nullptr);
    if (open_.size() >= static_cast<size_t>(kMaxConfigNesting)) {
      throw YAML::ParserException(
          mark, "lists and mappings nested deeper than " + std::to_string(kMaxConfigNesting) + " levels");
    }
    open_.push_back(Collection{isMap, true, {}});
  }

  std::vector<Collection> open_;
  std::unordered_map<YAML::anchor_t, std::string> scalarAnchors_;
};

// --- Values ---------------------------------------------------------------------------------------------

bool isNullText(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Absent, empty and null values (`key:`, `key: ~`, `key: !!null`) all leave the zero value.
bool isNullValue(const YAML::Node& n) {
  return !n.IsDefined() || n.IsNull() || (n.IsScalar() && n.Tag() == kTagNull && isNullText(n.Scalar()));
}

// A scalar that may be read as text: written without a tag (a plain `5` included, as before), quoted, or
// tagged !!str. An explicit tag of another type (`!!int 5`) says the value is not a text.
bool textTag(const YAML::Node& n) {
  const std::string& t = n.Tag();
  return t == kUntaggedPlain || t == kUntaggedText || t == kTagStr;
}

// " tagged !!str" for a node with an explicit tag, in the short form it is usually written in; empty without.
std::string tagSuffix(const YAML::Node& n) {
  std::string t = n.Tag();
  if (t.empty() || t == kUntaggedPlain || t == kUntaggedText) return "";
  if (t.rfind(kTagPrefix, 0) == 0) t = "!!" + t.substr(std::string_view(kTagPrefix).size());
  return " tagged " + shown(t);
}

// yaml-cpp reports through exceptions; this adapter is the only place they are caught.
class Decoder {
 public:
  base::Error err;

  void text(const YAML::Node& map, const char* key, std::string* out) {
    const YAML::Node n = map[key];
    if (!present(n)) return;
    if (!n.IsScalar() || !textTag(n)) return fail(n, key, "a text");
    if (!usableText(n, key)) return;
    *out = n.Scalar();
  }

  void integer(const YAML::Node& map, const char* key, int64_t* out) {
    const YAML::Node n = map[key];
    if (!present(n)) return;
    // A quoted "5" and a `!!str 5` are texts that look like numbers, not numbers.
    if (!n.IsScalar() || (n.Tag() != kUntaggedPlain && n.Tag() != kTagInt)) return fail(n, key, "an integer");
    std::string s = n.Scalar();
    std::optional<int64_t> v = base::ParseInt64(s);
    if (!v) {
      // YAML also writes integers as 0x1F, 0o17 and with "_" separators.
      try {
        v = n.as<int64_t>();
      } catch (const YAML::Exception&) {
        return fail(n, key, "an integer");
      }
    }
    *out = *v;
  }

  void boolean(const YAML::Node& map, const char* key, bool* out) {
    const YAML::Node n = map[key];
    if (!present(n)) return;
    if (!n.IsScalar() || (n.Tag() != kUntaggedPlain && n.Tag() != kTagBool)) return fail(n, key, "a boolean");
    try {
      *out = n.as<bool>();
    } catch (const YAML::Exception&) {
      fail(n, key, "a boolean");
    }
  }

  void textList(const YAML::Node& map, const char* key, std::vector<std::string>* out) {
    const YAML::Node n = map[key];
    if (!present(n)) return;
    if (!n.IsSequence() || (n.Tag() != kUntaggedPlain && n.Tag() != kTagSeq)) {
      return fail(n, key, "a list of texts");
    }
    std::vector<std::string> items;
    for (const YAML::Node& item : n) {
      if (isNullValue(item)) {
        items.emplace_back();
        continue;
      }
      if (!item.IsScalar() || !textTag(item)) return fail(item, key, "a list of texts");
      if (!usableText(item, key)) return;
      items.push_back(item.Scalar());
    }
    *out = std::move(items);
  }

  // A mapping of keys (written without a tag or tagged !!map); false with err set otherwise.
  bool mapping(const YAML::Node& n, const char* key) {
    if (n.Tag() == kUntaggedPlain || n.Tag() == kTagMap) return true;
    fail(n, key, "a mapping");
    return false;
  }

  bool present(const YAML::Node& n) const { return err.ok() && !isNullValue(n); }

 private:
  // A text value is a path or a pattern: a NUL (written as the escape "\0") would silently cut it short where
  // the system reads it.
  bool usableText(const YAML::Node& n, const char* key) {
    if (n.Scalar().find('\0') == std::string::npos) return true;
    if (err.ok()) {
      err = base::Error::Invalid(linePrefix(n.Mark()) + "the value of key " + key + " contains a NUL character");
    }
    return false;
  }

  void fail(const YAML::Node& n, const char* key, const char* want) {
    if (!err.ok()) return;
    std::string what = n.IsScalar() ? "\"" + shown(n.Scalar()) + "\"" : n.IsSequence() ? "a list" : "a mapping";
    err = base::Error::Invalid(linePrefix(n.Mark()) + "cannot decode " + what + tagSuffix(n) + " as " + want +
                               " for key " + key);
  }
};

}  // namespace

base::Result<WalkOptions> DecodeWalkOptions(const std::string& yamlText) {
  if (static_cast<uint64_t>(yamlText.size()) > static_cast<uint64_t>(kMaxConfigBytes)) {
    return base::Error::Invalid("yaml: the text has " + std::to_string(yamlText.size()) + " bytes; " +
                                sizeLimitText());
  }
  base::Result<std::string> text = checkedUtf8(yamlText);
  if (!text.ok()) return text.error();
  YAML::Node root;
  try {
    {
      std::istringstream in(*text);
      YAML::Parser parser(in);
      StructureCheck check;
      parser.HandleNextDocument(check);
    }
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return yamlError(e);
  }
  WalkOptions o;
  if (!root.IsDefined() || root.IsNull()) return o;  // an empty file: every key missing
  if (!root.IsMap() || (root.Tag() != kUntaggedPlain && root.Tag() != kTagMap)) {
    return base::Error::Invalid(linePrefix(root.Mark()) + "the configuration must be a mapping of keys to values" +
                                (root.IsMap() ? ", not one" + tagSuffix(root) : ""));
  }
  Decoder d;
  try {
    d.textList(root, "root_paths", &o.RootPaths);
    d.text(root, "fset_dir", &o.FSetDir);
    d.integer(root, "scan_worker_count", &o.ScanWorkerCount);
    d.integer(root, "results_threshold", &o.ResultsThreshold);
    d.text(root, "results_file", &o.ResultsFile);
    d.text(root, "log_file", &o.LogFile);
    d.boolean(root, "use_usn", &o.UseUSN);
    d.boolean(root, "smart_scan", &o.SmartScan);
    d.boolean(root, "force_scan", &o.ForceScan);
    d.integer(root, "ss_age_threshold", &o.SSAgeThreshold);
    d.integer(root, "journal_full_walk_days", &o.JournalFullWalkDays);
    d.boolean(root, "skip_acl", &o.SkipACL);
    const YAML::Node filters = root["filters"];
    if (d.present(filters)) {
      if (!filters.IsMap()) {
        return base::Error::Invalid(linePrefix(filters.Mark()) + "cannot decode filters: it must be a mapping");
      }
      if (!d.mapping(filters, "filters")) return d.err;
      FilterOptions f;
      d.textList(filters, "exclude_folders", &f.ExcludeFolders);
      d.text(filters, "exclude_extensions", &f.ExcludeExtensions);
      d.text(filters, "include_extensions", &f.IncludeExtensions);
      o.Filters = std::move(f);
    }
    d.text(root, "db_file_path", &o.DBFilePath);
    d.integer(root, "sqlite_n_conns", &o.SqliteNConns);
    d.integer(root, "max_go_cpus", &o.MaxGoCPUs);
    d.boolean(root, "enforce_scan_worker_count", &o.EnforceScanWorkerCount);
  } catch (const YAML::Exception& e) {
    return yamlError(e);
  }
  if (!d.err.ok()) return d.err;
  return o;
}

base::Error validateScanOptions(const WalkOptions& opts) {
  if (opts.LogFile.empty()) return base::Error::Invalid("Kindly provide log file path in config file");
  if (opts.ResultsFile.empty()) return base::Error::Invalid("Kindly provide ResultsFile path in config file");
  if (opts.DBFilePath.empty()) return base::Error::Invalid("Kindly provide DBFilePath path in config file");
  if (opts.ResultsThreshold < scan::minResultsThreshold) {
    return base::Error::Invalid("Scan config: results threshold should be > 0");
  }
  // Unlike a start request, a configuration names its counts: one that would ask for the default is refused.
  // The upper limits are left to the start request the configuration becomes.
  if (scan::IsDefaultCount(opts.ScanWorkerCount)) {
    return base::Error::Invalid("Scan config: scan worker count should be > 0");
  }
  if (scan::IsDefaultCount(opts.SqliteNConns)) {
    return base::Error::Invalid("Scan config: sqlite_n_conn count should be > 0");
  }
  if (opts.SmartScan && opts.SSAgeThreshold <= 0) {
    return base::Error::Invalid("Scan config: SSAgeThreshold should be > 0");
  }
  if (opts.JournalFullWalkDays < 0) {
    return base::Error::Invalid("Scan config: journal_full_walk_days should be 0 (never) or more");
  }
  return {};
}

namespace {

base::Error tooLarge(const std::string& filepath, const std::string& size) {
  return base::Error::Invalid("read " + filepath + ": the file has " + size + " bytes; " + sizeLimitText());
}

// The file's bytes, at most kMaxConfigBytes of them. A regular file's size is known before reading; a pipe or
// a device (/dev/zero) is read only up to one byte past the limit.
base::Result<std::string> readConfigText(const std::string& filepath) {
  const std::filesystem::path path = base::Utf8Path(filepath);
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_directory(st)) return base::FromErrno(EISDIR, "read " + filepath);
  if (!ec && std::filesystem::is_regular_file(st)) {
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > static_cast<uintmax_t>(kMaxConfigBytes)) return tooLarge(filepath, std::to_string(size));
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::FromErrno(errno != 0 ? errno : ENOENT, "open " + filepath);
  const size_t limit = static_cast<size_t>(kMaxConfigBytes);
  std::string text;
  std::array<char, 16384> buf;
  while (text.size() <= limit) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min(buf.size(), limit + 1 - text.size())));
    text.append(buf.data(), static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return base::FromErrno(errno != 0 ? errno : EIO, "read " + filepath);
  // The file grew after its size was taken, or it is a stream.
  if (text.size() > limit) return tooLarge(filepath, "more than " + std::to_string(limit));
  return text;
}

}  // namespace

base::Result<WalkOptions> loadConfigFile(const std::string& filepath) {
  base::Result<std::string> text = readConfigText(filepath);
  if (!text.ok()) return text.error();
  base::Result<WalkOptions> opts = DecodeWalkOptions(*text);
  if (!opts.ok()) return opts;
  if (base::Error err = validateScanOptions(*opts); !err.ok()) return err;
  return opts;
}

}  // namespace quillon::cmd
