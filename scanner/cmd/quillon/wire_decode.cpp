// The one adapter between JSON text and the wire records. Two readers share the record descriptors below.
// simdjson reads every body that is well-formed JSON and fits its record, which is every body a working
// peer sends, at a fraction of the cost of a character-by-character parse. Every other body goes to the SAX
// reader over nlohmann/json, which defines the rules: it reads only the first JSON value, so it takes bodies
// that simdjson refuses (text after the value, a byte-order mark, integers beyond 64 bits), and its error
// texts are the ones callers see. The simdjson reader never takes a body that the SAX reader refuses and
// fills the records exactly as it would. The SAX reader writes the parser's events straight into the typed
// records, so a body is never held twice, a wrong value stops the parse at once, and unknown members are
// skipped without being stored. Every exception ends here.
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "base/perthread.h"
#include "base/utf8.h"
#include "scanner/cmd/quillon/wire.h"
#include "scanner/cmd/quillon/wire_decode_internal.h"

namespace quillon::cmd {
namespace {

using json = nlohmann::json;

// Real bodies nest four levels at most; the limit only turns absurd input into a clear error.
constexpr size_t kMaxDepth = 512;
// A decoded element takes up to a hundred times the bytes of its shortest JSON form ("{},"), so the count
// is bounded as well as the depth; a real batch holds a few thousand items.
constexpr size_t kMaxElements = 1'000'000;
// Longest excerpt of the input quoted in an error text.
constexpr size_t kMaxQuoted = 40;

enum class Want : uint8_t { kBool, kInt64, kUint64, kUint32, kText, kRecord, kOptRecord, kList, kAny, kAnyMap };

struct RecordDesc;

// What a JSON value is decoded into.
struct TypeDesc {
  Want want;
  const RecordDesc* rec = nullptr;  // kRecord, kOptRecord
  const TypeDesc* elem = nullptr;   // kList
  void* (*open)(void*) = nullptr;   // kOptRecord: the record, created when absent; kList: a new last element
  void (*clear)(void*) = nullptr;   // kOptRecord, kList: back to absent or empty (for JSON null)
};

struct FieldDesc {
  std::string_view key;
  const TypeDesc* type;
  void* (*get)(void* record);
};

struct RecordDesc {
  const FieldDesc* fields;
  size_t count;
};

template <typename T>
struct MemberTraits;
template <typename C, typename T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* memberOf(void* record) {
  return &(static_cast<typename MemberTraits<decltype(M)>::Class*>(record)->*M);
}

template <typename R>
void* openOptional(void* p) {
  auto& o = *static_cast<std::optional<R>*>(p);
  if (!o) o.emplace();
  return &*o;
}
template <typename R>
void clearOptional(void* p) {
  static_cast<std::optional<R>*>(p)->reset();
}
template <typename E>
void* appendElement(void* p) {
  return &static_cast<std::vector<E>*>(p)->emplace_back();
}
template <typename E>
void clearList(void* p) {
  static_cast<std::vector<E>*>(p)->clear();
}

// The type descriptor of each field type; a field of any other type does not compile.
template <typename T>
constexpr const TypeDesc* typeOf();

#define QUILLON_WIRE_SCALAR(T, W)            \
  constexpr TypeDesc k##W##Type{Want::k##W}; \
  template <>                                \
  constexpr const TypeDesc* typeOf<T>() {    \
    return &k##W##Type;                      \
  }
QUILLON_WIRE_SCALAR(bool, Bool)
QUILLON_WIRE_SCALAR(int64_t, Int64)
QUILLON_WIRE_SCALAR(uint64_t, Uint64)
QUILLON_WIRE_SCALAR(uint32_t, Uint32)
QUILLON_WIRE_SCALAR(std::string, Text)
QUILLON_WIRE_SCALAR(StatsMap, AnyMap)
#undef QUILLON_WIRE_SCALAR

constexpr TypeDesc kAnyType{Want::kAny};
constexpr TypeDesc kTextListType{Want::kList, nullptr, &kTextType, appendElement<std::string>, clearList<std::string>};
template <>
constexpr const TypeDesc* typeOf<std::vector<std::string>>() {
  return &kTextListType;
}

template <auto M>
constexpr FieldDesc field(std::string_view key) {
  return {key, typeOf<typename MemberTraits<decltype(M)>::Type>(), &memberOf<M>};
}

constexpr FieldDesc kStatFields[] = {
    field<&Stat::MTime>("st_mtime"), field<&Stat::IsDir>("is_dir"), field<&Stat::Mode>("st_mode"),
    field<&Stat::Size>("st_size"),   field<&Stat::Ino>("st_ino"),   field<&Stat::InoHigh>("st_ino_high"),
    field<&Stat::ACLSum>("aclsum"),  field<&Stat::ACL>("acl"),      field<&Stat::MDAttr>("mdattr"),
};
constexpr RecordDesc kStatRecord{kStatFields, std::size(kStatFields)};
constexpr TypeDesc kOptStatType{Want::kOptRecord, &kStatRecord, nullptr, openOptional<Stat>, clearOptional<Stat>};
template <>
constexpr const TypeDesc* typeOf<std::optional<Stat>>() {
  return &kOptStatType;
}

constexpr FieldDesc kScanFilterFields[] = {
    field<&ScanFilter::ExcludeFolders>("exclude_folders"),
    field<&ScanFilter::ExcludeExt>("exclude_extensions"),
    field<&ScanFilter::IncludeExt>("include_extensions"),
};
constexpr RecordDesc kScanFilterRecord{kScanFilterFields, std::size(kScanFilterFields)};
constexpr TypeDesc kScanFilterType{Want::kRecord, &kScanFilterRecord};
template <>
constexpr const TypeDesc* typeOf<ScanFilter>() {
  return &kScanFilterType;
}

constexpr FieldDesc kUSNParamsFields[] = {
    field<&USNParams::IsReFS>("is_refs"),
    field<&USNParams::JournalID>("journal_id"),
    field<&USNParams::LastUSN>("last_usn"),
};
constexpr RecordDesc kUSNParamsRecord{kUSNParamsFields, std::size(kUSNParamsFields)};
constexpr TypeDesc kUSNParamsType{Want::kRecord, &kUSNParamsRecord};
template <>
constexpr const TypeDesc* typeOf<USNParams>() {
  return &kUSNParamsType;
}

constexpr FieldDesc kScanOptionsFields[] = {
    field<&ScanOptions::RootPaths>("root_paths"),
    field<&ScanOptions::FSetDir>("fset_dir"),
    field<&ScanOptions::ScanWorkerCount>("scan_worker_count"),
    field<&ScanOptions::ResultsThreshold>("results_threshold"),
    field<&ScanOptions::UseUSN>("use_usn"),
    field<&ScanOptions::SmartScan>("smart_scan"),
    field<&ScanOptions::ForceScan>("force_scan"),
    field<&ScanOptions::SSAgeThreshold>("ss_age_threshold"),
    field<&ScanOptions::SkipACL>("skip_acl"),
    field<&ScanOptions::Filters>("filters"),
    field<&ScanOptions::DBFilePath>("db_file_path"),
    field<&ScanOptions::SqliteNConn>("sqlite_n_conns"),
    field<&ScanOptions::WalkType>("walk_type"),
    field<&ScanOptions::USNWalkParams>("usn_params"),
    field<&ScanOptions::MaxGoCPUs>("max_go_cpus"),
    field<&ScanOptions::EnforceScanWC>("enforce_scan_worker_count"),
    field<&ScanOptions::JournalFullWalkDays>("journal_full_walk_days"),
};
constexpr RecordDesc kScanOptionsRecord{kScanOptionsFields, std::size(kScanOptionsFields)};
constexpr TypeDesc kScanOptionsType{Want::kRecord, &kScanOptionsRecord};

constexpr FieldDesc kUploadItemFields[] = {
    field<&UploadItem::ServerPath>("server_path"),
    field<&UploadItem::DiskPath>("disk_path"),
    field<&UploadItem::ChangeType>("change_type"),
    field<&UploadItem::Stat>("stat"),
};
constexpr RecordDesc kUploadItemRecord{kUploadItemFields, std::size(kUploadItemFields)};
constexpr TypeDesc kUploadItemType{Want::kRecord, &kUploadItemRecord};
constexpr TypeDesc kUploadListType{Want::kList, nullptr, &kUploadItemType, appendElement<UploadItem>,
                                   clearList<UploadItem>};
template <>
constexpr const TypeDesc* typeOf<std::vector<UploadItem>>() {
  return &kUploadListType;
}

constexpr FieldDesc kInputItemFields[] = {
    field<&InputItem::ServerPath>("server_path"),
    field<&InputItem::OpType>("op_type"),
    field<&InputItem::Stat>("stat"),
};
constexpr RecordDesc kInputItemRecord{kInputItemFields, std::size(kInputItemFields)};
constexpr TypeDesc kInputItemType{Want::kRecord, &kInputItemRecord};
constexpr TypeDesc kInputListType{Want::kList, nullptr, &kInputItemType, appendElement<InputItem>,
                                  clearList<InputItem>};

constexpr FieldDesc kRestOutputFields[] = {
    field<&RestOutput::Rc>("rc"),
    field<&RestOutput::Message>("message"),
    field<&RestOutput::Result>("result"),
};
constexpr RecordDesc kRestOutputRecord{kRestOutputFields, std::size(kRestOutputFields)};
constexpr TypeDesc kRestOutputType{Want::kRecord, &kRestOutputRecord};

constexpr FieldDesc kStatOutputFields[] = {
    field<&StatOutput::Rc>("rc"),
    field<&StatOutput::Message>("message"),
    field<&StatOutput::Result>("result"),
};
constexpr RecordDesc kStatOutputRecord{kStatOutputFields, std::size(kStatOutputFields)};
constexpr TypeDesc kStatOutputType{Want::kRecord, &kStatOutputRecord};

constexpr FieldDesc kUSNDetailOutputFields[] = {
    field<&USNDetailOutput::Rc>("rc"),
    field<&USNDetailOutput::Message>("message"),
    field<&USNDetailOutput::JournalID>("journal_id"),
    field<&USNDetailOutput::LastUSN>("last_usn"),
};
constexpr RecordDesc kUSNDetailOutputRecord{kUSNDetailOutputFields, std::size(kUSNDetailOutputFields)};
constexpr TypeDesc kUSNDetailOutputType{Want::kRecord, &kUSNDetailOutputRecord};

constexpr FieldDesc kRegisterInputFields[] = {field<&RegisterInput::Port>("port")};
constexpr RecordDesc kRegisterInputRecord{kRegisterInputFields, std::size(kRegisterInputFields)};
constexpr TypeDesc kRegisterInputType{Want::kRecord, &kRegisterInputRecord};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field that member k fills, or -1 for a member the record does not have: an exact match first, then
// one that ignores ASCII letter case. Members usually arrive in table order, so the one after the last
// match is tried first.
int lookup(const RecordDesc& rec, std::string_view k, size_t& hint) {
  if (hint < rec.count && rec.fields[hint].key == k) return static_cast<int>(hint++);
  for (size_t i = 0; i < rec.count; ++i) {
    if (rec.fields[i].key == k) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < rec.count; ++i) {
    if (equalFoldASCII(rec.fields[i].key, k)) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Input quoted in an error text: valid UTF-8 (each bad byte becomes U+FFFD) and cut to a readable length.
std::string quoteInput(std::string_view s, size_t max) {
  std::string out;
  while (!s.empty()) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.rune == base::kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data(), r.size);
    }
    s.remove_prefix(r.size);
  }
  return out;
}

const char* wantName(Want w) {
  switch (w) {
    case Want::kBool: return "a boolean";
    case Want::kInt64: return "a signed 64-bit integer";
    case Want::kUint64: return "an unsigned 64-bit integer";
    case Want::kUint32: return "an unsigned 32-bit integer";
    case Want::kText: return "text";
    case Want::kList: return "a list";
    case Want::kRecord:
    case Want::kOptRecord:
    case Want::kAnyMap: return "an object";
    case Want::kAny: break;
  }
  return "a JSON value";
}

// ---- The SAX reader ---------------------------------------------------------------------------------------

// Receives the parser's events and stores each value where the record descriptors say it belongs.
class RecordSax {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  RecordSax(const TypeDesc* rootType, void* root) : rootType_(rootType), root_(root) {}

  const base::Error& error() const { return err_; }

  bool null() {
    const Slot s = next();
    if (!s.ok) return false;
    if (s.type == nullptr) return true;
    switch (s.type->want) {
      case Want::kOptRecord:
      case Want::kList: s.type->clear(s.target); break;
      case Want::kAny: *static_cast<json*>(s.target) = nullptr; break;
      case Want::kAnyMap: static_cast<StatsMap*>(s.target)->clear(); break;
      default: break;  // null leaves a scalar or an embedded record as it is
    }
    return true;
  }

  bool boolean(bool v) {
    const Slot s = next();
    if (!s.ok) return false;
    if (s.type == nullptr) return true;
    switch (s.type->want) {
      case Want::kBool: *static_cast<bool*>(s.target) = v; return true;
      case Want::kAny: *static_cast<json*>(s.target) = v; return true;
      default: return wrongType(s.type, "a boolean");
    }
  }

  bool number_integer(number_integer_t v) {  // only negative numbers arrive here
    const Slot s = next();
    if (!s.ok) return false;
    if (s.type == nullptr) return true;
    switch (s.type->want) {
      case Want::kInt64: *static_cast<int64_t*>(s.target) = v; return true;
      case Want::kUint64:
      case Want::kUint32: return outOfRange(s.type, std::to_string(v));
      case Want::kAny: *static_cast<json*>(s.target) = v; return true;
      default: return wrongType(s.type, "a number");
    }
  }

  bool number_unsigned(number_unsigned_t v) {
    const Slot s = next();
    if (!s.ok) return false;
    if (s.type == nullptr) return true;
    switch (s.type->want) {
      case Want::kInt64:
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return outOfRange(s.type, std::to_string(v));
        }
        *static_cast<int64_t*>(s.target) = static_cast<int64_t>(v);
        return true;
      case Want::kUint64: *static_cast<uint64_t*>(s.target) = v; return true;
      case Want::kUint32:
        if (v > std::numeric_limits<uint32_t>::max()) return outOfRange(s.type, std::to_string(v));
        *static_cast<uint32_t*>(s.target) = static_cast<uint32_t>(v);
        return true;
      case Want::kAny: *static_cast<json*>(s.target) = v; return true;
      default: return wrongType(s.type, "a number");
    }
  }

  // Also receives integers too large for 64 bits, which the parser turns into doubles.
  bool number_float(number_float_t v, const string_t& text) {
    const Slot s = next();
    if (!s.ok) return false;
    if (s.type == nullptr) return true;
    switch (s.type->want) {
      case Want::kInt64:
      case Want::kUint64:
      case Want::kUint32:
        if (text.find_first_of(".eE") != std::string::npos) {
          return fail("number " + quoteInput(text, kMaxQuoted) + " is not an integer");
        }
        return outOfRange(s.type, text);
      case Want::kAny: *static_cast<json*>(s.target) = v; return true;
      default: return wrongType(s.type, "a number");
    }
  }

  bool string(string_t& v) {
    const Slot s = next();
    if (!s.ok) return false;
    if (s.type == nullptr) return true;
    switch (s.type->want) {
      case Want::kText: *static_cast<std::string*>(s.target) = v; return true;
      case Want::kAny: *static_cast<json*>(s.target) = v; return true;
      default: return wrongType(s.type, "text");
    }
  }

  bool binary(binary_t&) {  // JSON text never produces binary values
    err_ = base::Error::Invalid("binary values are not JSON");
    return false;
  }

  bool start_object(std::size_t) {
    if (++depth_ > kMaxDepth) return tooDeep();
    const Slot s = next();
    if (!s.ok) return false;
    if (s.type == nullptr) return skipContainer();
    switch (s.type->want) {
      case Want::kRecord: stack_.emplace_back(Frame::kRecord, s.type, s.target); return true;
      case Want::kOptRecord: stack_.emplace_back(Frame::kRecord, s.type, s.type->open(s.target)); return true;
      case Want::kAnyMap: {
        auto* m = static_cast<StatsMap*>(s.target);
        m->clear();
        stack_.emplace_back(Frame::kAnyObject, s.type, m);
        return true;
      }
      case Want::kAny: {
        auto* j = static_cast<json*>(s.target);
        *j = json::object();
        stack_.emplace_back(Frame::kAnyObject, s.type, j->get_ptr<json::object_t*>());
        return true;
      }
      default: return wrongType(s.type, "an object");
    }
  }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (f.kind == Frame::kRecord) {
      f.field = lookup(*f.type->rec, k, f.hint);
    } else if (f.kind == Frame::kAnyObject) {
      f.key = k;
    }
    return true;
  }

  bool end_object() { return leave(); }

  bool start_array(std::size_t) {
    if (++depth_ > kMaxDepth) return tooDeep();
    const Slot s = next();
    if (!s.ok) return false;
    if (s.type == nullptr) return skipContainer();
    switch (s.type->want) {
      case Want::kList:
        s.type->clear(s.target);
        stack_.emplace_back(Frame::kList, s.type, s.target);
        return true;
      case Want::kAny: {
        auto* j = static_cast<json*>(s.target);
        *j = json::array();
        stack_.emplace_back(Frame::kAnyArray, s.type, j->get_ptr<json::array_t*>());
        return true;
      }
      default: return wrongType(s.type, "a list");
    }
  }

  bool end_array() { return leave(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest names line, column and cause.
    std::string_view what = ex.what();
    if (const size_t tag = what.find("] "); !what.empty() && what[0] == '[' && tag != std::string_view::npos) {
      what.remove_prefix(tag + 2);
    }
    err_ = base::Error::Invalid("invalid JSON: " + quoteInput(what, 200));
    return false;
  }

 private:
  struct Frame {
    enum Kind : uint8_t { kRecord, kList, kAnyObject, kAnyArray, kSkip };
    Frame(Kind k, const TypeDesc* t, void* tg) : kind(k), type(t), target(tg) {}
    Kind kind;
    const TypeDesc* type;  // kRecord: the record's type; kList: the list's type
    void* target;          // the record, the vector, the object_t or the array_t being filled
    int field = -1;        // kRecord: index of the member being read; -1 for an unknown member
    size_t hint = 0;       // kRecord: where the next member's key is looked for first
    size_t index = 0;      // kList, kAnyArray: elements begun so far
    size_t skip = 0;       // kSkip: containers open inside the skipped value
    std::string key;       // kAnyObject: the member being read
  };

  // Where the next value goes; a null type means it is not wanted.
  struct Slot {
    const TypeDesc* type = nullptr;
    void* target = nullptr;
    bool ok = true;  // false once the error is recorded
  };

  Slot next() {
    if (stack_.empty()) return {rootType_, root_};
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::kRecord: {
        if (f.field < 0) return {};
        const FieldDesc& fd = f.type->rec->fields[f.field];
        return {fd.type, fd.get(f.target)};
      }
      case Frame::kList:
        if (++f.index > kMaxElements) return tooMany();
        return {f.type->elem, f.type->open(f.target)};
      case Frame::kAnyObject:
        if (++f.index > kMaxElements) return tooMany();
        return {&kAnyType, &(*static_cast<json::object_t*>(f.target))[f.key]};
      case Frame::kAnyArray:
        if (++f.index > kMaxElements) return tooMany();
        return {&kAnyType, &static_cast<json::array_t*>(f.target)->emplace_back()};
      case Frame::kSkip: break;
    }
    return {};
  }

  bool skipContainer() {
    if (!stack_.empty() && stack_.back().kind == Frame::kSkip) {
      ++stack_.back().skip;
    } else {
      stack_.emplace_back(Frame::kSkip, nullptr, nullptr).skip = 1;
    }
    return true;
  }

  bool leave() {
    --depth_;
    Frame& f = stack_.back();
    if (f.kind != Frame::kSkip || --f.skip == 0) stack_.pop_back();
    return true;
  }

  Slot tooMany() {
    err_ = base::Error::Invalid("invalid JSON: more than " + std::to_string(kMaxElements) +
                                " elements in one list or object");
    return {nullptr, nullptr, false};
  }

  bool tooDeep() {
    err_ = base::Error::Invalid("invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return false;
  }

  // The path of the value being read, such as filters.exclude_folders[2] or [0].stat.st_mode.
  std::string path() const {
    std::string p;
    for (const Frame& f : stack_) {
      switch (f.kind) {
        case Frame::kRecord:
          if (f.field >= 0) {
            if (!p.empty()) p.push_back('.');
            p += f.type->rec->fields[f.field].key;
          }
          break;
        case Frame::kList:
        case Frame::kAnyArray: p += "[" + std::to_string(f.index - 1) + "]"; break;
        case Frame::kAnyObject:
          if (!p.empty()) p.push_back('.');
          p += quoteInput(f.key, kMaxQuoted);
          break;
        case Frame::kSkip: break;
      }
    }
    return p;
  }

  bool fail(const std::string& what) {
    const std::string p = path();
    err_ = base::Error::Invalid(p.empty() ? "JSON body: " + what : "member \"" + p + "\": " + what);
    return false;
  }

  bool wrongType(const TypeDesc* want, const char* got) {
    return fail(std::string("expected ") + wantName(want->want) + ", got " + got);
  }

  bool outOfRange(const TypeDesc* want, std::string_view number) {
    return fail("number " + quoteInput(number, kMaxQuoted) + " is out of range for " + wantName(want->want));
  }

  const TypeDesc* rootType_;
  void* root_;
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  base::Error err_;
};

// The SAX reader: keepPartial leaves what was read before a failure in out instead of emptying it.
template <typename T>
base::Error decodeSax(std::string_view body, const TypeDesc* type, T& out, bool keepPartial) {
  base::Error err;
  try {
    out = T{};
    RecordSax sax(type, &out);
    // strict=false: the first JSON value is the body; whatever follows it is not read.
    if (json::sax_parse(body.data(), body.data() + body.size(), &sax, json::input_format_t::json, false)) {
      return {};
    }
    err = sax.error().ok() ? base::Error::Invalid("invalid JSON") : sax.error();
  } catch (const std::exception& e) {
    err = base::Error::Invalid(std::string("cannot decode JSON: ") + e.what());
  }
  if (!keepPartial) out = T{};
  return err;
}

// ---- The simdjson reader ----------------------------------------------------------------------------------

// Reads a document that simdjson has parsed (and so found to be exactly one well-formed JSON value) into
// the records. Every value goes where the SAX reader would put it. read returns false, handing the body to
// the SAX reader, for whatever the SAX reader refuses (a value of the wrong type, a number out of range,
// too many elements) or reads in a way the parsed document cannot show.
class SimdReader {
 public:
  bool read(const TypeDesc* type, void* target, simdjson::dom::element e) {
    switch (e.type()) {
      case simdjson::dom::element_type::NULL_VALUE:
        switch (type->want) {
          case Want::kOptRecord:
          case Want::kList: type->clear(target); break;
          case Want::kAny: *static_cast<json*>(target) = nullptr; break;
          case Want::kAnyMap: static_cast<StatsMap*>(target)->clear(); break;
          default: break;  // null leaves a scalar or an embedded record as it is
        }
        return true;
      case simdjson::dom::element_type::BOOL: {
        bool v = false;
        if (e.get_bool().get(v)) return false;
        if (type->want == Want::kBool) {
          *static_cast<bool*>(target) = v;
        } else if (type->want == Want::kAny) {
          *static_cast<json*>(target) = v;
        } else {
          return false;
        }
        return true;
      }
      case simdjson::dom::element_type::INT64: {
        int64_t v = 0;
        if (e.get_int64().get(v)) return false;
        return readInt64(type, target, v);
      }
      case simdjson::dom::element_type::UINT64: {  // only values above the int64_t range arrive here
        uint64_t v = 0;
        if (e.get_uint64().get(v)) return false;
        if (type->want == Want::kUint64) {
          *static_cast<uint64_t*>(target) = v;
        } else if (type->want == Want::kAny) {
          *static_cast<json*>(target) = v;
        } else {
          return false;
        }
        return true;
      }
      case simdjson::dom::element_type::DOUBLE: {  // a fraction or an exponent: an integer member refuses it
        double v = 0;
        if (type->want != Want::kAny || e.get_double().get(v)) return false;
        *static_cast<json*>(target) = v;
        return true;
      }
      case simdjson::dom::element_type::STRING: {
        std::string_view v;
        if (e.get_string().get(v)) return false;
        if (type->want == Want::kText) {
          static_cast<std::string*>(target)->assign(v);
        } else if (type->want == Want::kAny) {
          *static_cast<json*>(target) = v;
        } else {
          return false;
        }
        return true;
      }
      case simdjson::dom::element_type::ARRAY: return readArray(type, target, e);
      case simdjson::dom::element_type::OBJECT: return readObject(type, target, e);
    }
    return false;
  }

  // An integer 0 was stored where the text "-0" would have been read otherwise: the SAX reader takes "-0" for
  // a negative integer, which an unsigned member refuses and the statistics map keeps as a signed value,
  // while simdjson reads the same 0 from "0" and "-0".
  bool zeroSignMatters() const { return zeroSignMatters_; }

 private:
  bool readInt64(const TypeDesc* type, void* target, int64_t v) {
    switch (type->want) {
      case Want::kInt64: *static_cast<int64_t*>(target) = v; return true;
      case Want::kUint64:
        if (v < 0) return false;
        zeroSignMatters_ |= v == 0;
        *static_cast<uint64_t*>(target) = static_cast<uint64_t>(v);
        return true;
      case Want::kUint32:
        if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return false;
        zeroSignMatters_ |= v == 0;
        *static_cast<uint32_t*>(target) = static_cast<uint32_t>(v);
        return true;
      case Want::kAny:
        // The SAX reader keeps an integer written without a sign as unsigned.
        if (v < 0) {
          *static_cast<json*>(target) = v;
        } else {
          zeroSignMatters_ |= v == 0;
          *static_cast<json*>(target) = static_cast<uint64_t>(v);
        }
        return true;
      default: return false;
    }
  }

  bool readArray(const TypeDesc* type, void* target, simdjson::dom::element e) {
    simdjson::dom::array a;
    if (e.get_array().get(a)) return false;
    size_t n = 0;
    if (type->want == Want::kList) {
      type->clear(target);
      for (simdjson::dom::element x : a) {
        if (++n > kMaxElements || !read(type->elem, type->open(target), x)) return false;
      }
      return true;
    }
    if (type->want != Want::kAny) return false;
    auto& j = *static_cast<json*>(target);
    j = json::array();
    auto* arr = j.get_ptr<json::array_t*>();
    for (simdjson::dom::element x : a) {
      if (++n > kMaxElements || !read(&kAnyType, &arr->emplace_back(), x)) return false;
    }
    return true;
  }

  bool readObject(const TypeDesc* type, void* target, simdjson::dom::element e) {
    simdjson::dom::object o;
    if (e.get_object().get(o)) return false;
    json::object_t* members = nullptr;
    switch (type->want) {
      case Want::kRecord: return readRecord(*type->rec, target, o);
      case Want::kOptRecord: return readRecord(*type->rec, type->open(target), o);
      case Want::kAnyMap:
        members = static_cast<StatsMap*>(target);
        members->clear();
        break;
      case Want::kAny: {
        auto& j = *static_cast<json*>(target);
        j = json::object();
        members = j.get_ptr<json::object_t*>();
        break;
      }
      default: return false;
    }
    size_t n = 0;
    for (simdjson::dom::key_value_pair kv : o) {
      // A repeated key replaces the earlier value, as in the SAX reader.
      if (++n > kMaxElements || !read(&kAnyType, &(*members)[std::string(kv.key)], kv.value)) return false;
    }
    return true;
  }

  // Unknown members are not looked at: simdjson has checked them, and nothing counts their elements.
  bool readRecord(const RecordDesc& rec, void* record, simdjson::dom::object o) {
    size_t hint = 0;
    for (simdjson::dom::key_value_pair kv : o) {
      const int field = lookup(rec, kv.key, hint);
      if (field < 0) continue;
      const FieldDesc& fd = rec.fields[field];
      if (!read(fd.type, fd.get(record), kv.value)) return false;
    }
    return true;
  }

  bool zeroSignMatters_ = false;
};

// Bodies up to this size keep their thread's parser memory for the next one; a batch of a thousand items
// takes under a megabyte.
constexpr size_t kKeepBytes = size_t{8} << 20;

// A thread's simdjson parser and the padded copy of the body it reads (simdjson reads up to SIMDJSON_PADDING
// bytes past the end of its input). Both grow with slack and are reused, so that the bodies of one run,
// which are all about the size of a batch, find their memory ready.
struct SimdParser {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> copy;
  size_t copyCapacity = 0;  // bytes of copy, padding included

  // The padded copy of body, or nothing when memory ran out.
  const char* load(std::string_view body) {
    const size_t need = body.size() + simdjson::SIMDJSON_PADDING;
    if (copyCapacity < need) {
      const size_t want = need + need / 4;
      copy.reset(new (std::nothrow) char[want]);
      copyCapacity = copy ? want : 0;
      if (!copy) return nullptr;
    }
    // A body that never was (a request without one) is a view of no memory: nothing to copy from it.
    if (!body.empty()) std::memcpy(copy.get(), body.data(), body.size());
    std::memset(copy.get() + body.size(), ' ', simdjson::SIMDJSON_PADDING);
    return copy.get();
  }

  // Room for a body of n bytes, and the nesting limit of the SAX reader: simdjson refuses a document nested
  // deeper than the parser's max_depth, as the SAX reader refuses one deeper than kMaxDepth.
  bool reserve(size_t n) {
    if (parser.capacity() >= n && parser.max_depth() == kMaxDepth) return true;
    if (n > parser.max_capacity()) return false;
    const size_t want = std::min(std::max<size_t>(n + n / 4, 64 << 10), parser.max_capacity());
    return !parser.allocate(want, kMaxDepth);
  }

  void release() {
    parser = simdjson::dom::parser();
    copy.reset();
    copyCapacity = 0;
  }
};

// Whether body may hold the number -0: "-0" right after the colon, comma or bracket before a value. Text that
// only looks like it (a path "a,-0") answers yes as well, which costs a slower read, never a wrong one; the
// "-0" of a date in a path does not.
bool mayHoldMinusZero(std::string_view body) {
  for (size_t at = body.find("-0"); at != body.npos; at = body.find("-0", at + 2)) {
    size_t i = at;
    while (i > 0 && (body[i - 1] == ' ' || body[i - 1] == '\t' || body[i - 1] == '\n' || body[i - 1] == '\r')) --i;
    if (i > 0 && (body[i - 1] == ':' || body[i - 1] == ',' || body[i - 1] == '[')) return true;
  }
  return false;
}

// Decodes body on simdjson into out, which is empty on entry. False hands it to the SAX reader; out may then
// hold part of the body.
bool decodeSimd(std::string_view body, const TypeDesc* type, void* out) {
  // Never destroyed: a thread may still be decoding while the process exits.
  static auto* const perThread = new base::PerThread<SimdParser>();
  if (body.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) return false;
  SimdParser* p = perThread->Get();
  if (p == nullptr) return false;
  bool ok = false;
  if (const char* text = p->load(body); text != nullptr && p->reserve(body.size())) {
    simdjson::dom::element root;
    if (!p->parser.parse(text, body.size(), false).get(root)) {
      try {
        SimdReader reader;
        // The number -0 is rare in any body: one that may hold it, and where it would matter, goes to the
        // SAX reader whole rather than have each 0 looked up in the text.
        ok = reader.read(type, out, root) && !(reader.zeroSignMatters() && mayHoldMinusZero(body));
      } catch (const std::exception&) {
        // Out of memory on the way; the SAX reader tries again and says what failed.
      }
    }
  }
  if (body.size() > kKeepBytes) p->release();
  return ok;
}

template <typename T>
base::Error decode(std::string_view body, const TypeDesc* type, T& out, bool keepPartial = false) {
  out = T{};
  if (decodeSimd(body, type, &out)) return {};
  return decodeSax(body, type, out, keepPartial);
}

template <typename T>
constexpr const TypeDesc* rootType();
template <>
constexpr const TypeDesc* rootType<ScanOptions>() {
  return &kScanOptionsType;
}
template <>
constexpr const TypeDesc* rootType<std::vector<InputItem>>() {
  return &kInputListType;
}
template <>
constexpr const TypeDesc* rootType<RegisterInput>() {
  return &kRegisterInputType;
}
template <>
constexpr const TypeDesc* rootType<RestOutput>() {
  return &kRestOutputType;
}
template <>
constexpr const TypeDesc* rootType<StatOutput>() {
  return &kStatOutputType;
}
template <>
constexpr const TypeDesc* rootType<USNDetailOutput>() {
  return &kUSNDetailOutputType;
}

}  // namespace

base::Error readRequest(std::string_view body, ScanOptions& out) { return decode(body, rootType<ScanOptions>(), out); }
ScanOptionsRead readScanOptions(std::string_view body) {
  ScanOptionsRead r;
  r.Err = decode(body, rootType<ScanOptions>(), r.Options, true);
  return r;
}
base::Error readRequest(std::string_view body, std::vector<InputItem>& out) {
  return decode(body, rootType<std::vector<InputItem>>(), out);
}
base::Error readRequest(std::string_view body, RegisterInput& out) {
  return decode(body, rootType<RegisterInput>(), out);
}
base::Error readRequest(std::string_view body, RestOutput& out) { return decode(body, rootType<RestOutput>(), out); }
base::Error readRequest(std::string_view body, StatOutput& out) { return decode(body, rootType<StatOutput>(), out); }
base::Error readRequest(std::string_view body, USNDetailOutput& out) {
  return decode(body, rootType<USNDetailOutput>(), out);
}

namespace wireinternal {

template <typename T>
bool readSimdOnly(std::string_view body, T& out) {
  out = T{};
  return decodeSimd(body, rootType<T>(), &out);
}

template <typename T>
base::Error readSaxOnly(std::string_view body, T& out) {
  return decodeSax(body, rootType<T>(), out, false);
}

#define QUILLON_WIRE_READERS(T)                                  \
  template bool readSimdOnly<T>(std::string_view body, T & out); \
  template base::Error readSaxOnly<T>(std::string_view body, T & out);
QUILLON_WIRE_READERS(ScanOptions)
QUILLON_WIRE_READERS(std::vector<InputItem>)
QUILLON_WIRE_READERS(RegisterInput)
QUILLON_WIRE_READERS(RestOutput)
QUILLON_WIRE_READERS(StatOutput)
QUILLON_WIRE_READERS(USNDetailOutput)
#undef QUILLON_WIRE_READERS

}  // namespace wireinternal

}  // namespace quillon::cmd
