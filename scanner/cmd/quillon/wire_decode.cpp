// The one adapter between nlohmann/json and the wire records. The parser's SAX events are written straight
// into the typed records, so a body is never held twice, a wrong value stops the parse at once, and unknown
// members are skipped without being stored. Every exception ends here.
#include <limits>

#include "base/utf8.h"
#include "scanner/cmd/quillon/wire.h"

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

  // Members usually arrive in table order, so the one after the last match is tried first.
  static int lookup(const RecordDesc& rec, std::string_view k, size_t& hint) {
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

// keepPartial leaves what was read before a failure in out instead of emptying it.
template <typename T>
base::Error decode(std::string_view body, const TypeDesc* type, T& out, bool keepPartial = false) {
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

}  // namespace

base::Error readRequest(std::string_view body, ScanOptions& out) { return decode(body, &kScanOptionsType, out); }
ScanOptionsRead readScanOptions(std::string_view body) {
  ScanOptionsRead r;
  r.Err = decode(body, &kScanOptionsType, r.Options, true);
  return r;
}
base::Error readRequest(std::string_view body, std::vector<InputItem>& out) {
  return decode(body, &kInputListType, out);
}
base::Error readRequest(std::string_view body, RegisterInput& out) { return decode(body, &kRegisterInputType, out); }
base::Error readRequest(std::string_view body, RestOutput& out) { return decode(body, &kRestOutputType, out); }
base::Error readRequest(std::string_view body, StatOutput& out) { return decode(body, &kStatOutputType, out); }
base::Error readRequest(std::string_view body, USNDetailOutput& out) {
  return decode(body, &kUSNDetailOutputType, out);
}

}  // namespace quillon::cmd
