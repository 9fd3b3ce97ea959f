// JSON bodies of the scan control interface and of the uploader's registration routes, shared by the
// service and by the REST client. Field names are the record names used in log texts; the JSON keys are
// listed beside each field.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillon::cmd {

// Reply codes (`rc`). Kept in a struct so that `Error` does not hide base::Error; the values are plain
// integers because replies from the uploader may carry any number.
struct ReplyCode {
  static constexpr int64_t Success = 0;
  static constexpr int64_t EndOfScan = 1;  // GetChanges after the last batch
  static constexpr int64_t Error = 2;
  static constexpr int64_t NoChanges = 3;  // GetChanges while no batch is ready
  static constexpr int64_t USNError = 4;   // the journal is unusable; the scan runs as a folder walk
};

// The fixed messages that go with the reply codes.
struct ReplyMessage {
  static constexpr std::string_view Success{"Success"};
  static constexpr std::string_view EndOfScan{"No more changes"};
  static constexpr std::string_view NoChanges{"Changes not ready"};
};

// Words of `change_type` in handed-out items.
struct ChangeTypeWord {
  static constexpr std::string_view Added{"Added"};
  static constexpr std::string_view Modified{"Modified"};
  static constexpr std::string_view Deleted{"Deleted"};
  static constexpr std::string_view CrossRename{"CrossRename"};
  static constexpr std::string_view Unknown{"Unknown"};
};

// Words of `op_type` in posted outcomes; matched case-sensitively.
struct OpTypeWord {
  static constexpr std::string_view Update{"Update"};              // uploaded: record the stat
  static constexpr std::string_view Delete{"Delete"};              // gone: remove it and everything below
  static constexpr std::string_view UploadFailed{"UploadFailed"};  // keep it in the transaction log
  static constexpr std::string_view CrossUpdate{"CrossUpdate"};    // remove everything at and below, then record
};

struct ScanFilter {
  std::vector<std::string> ExcludeFolders;  // exclude_folders
  std::string ExcludeExt;                   // exclude_extensions: ";"-separated wildcard patterns
  std::string IncludeExt;                   // include_extensions: same form

  bool operator==(const ScanFilter&) const = default;
};

struct USNParams {
  bool IsReFS = false;     // is_refs
  uint64_t JournalID = 0;  // journal_id: journal of the last scan
  int64_t LastUSN = 0;     // last_usn: last USN processed by the last scan

  bool operator==(const USNParams&) const = default;
};

// Body of the start request.
struct ScanOptions {
  std::vector<std::string> RootPaths;  // root_paths
  std::string FSetDir;                 // fset_dir
  int64_t ScanWorkerCount = 0;         // scan_worker_count
  int64_t ResultsThreshold = 0;        // results_threshold: items per handed-out batch
  bool UseUSN = false;                 // use_usn
  bool SmartScan = false;              // smart_scan
  bool ForceScan = false;              // force_scan
  int64_t SSAgeThreshold = 0;          // ss_age_threshold, days
  bool SkipACL = false;                // skip_acl
  ScanFilter Filters;                  // filters
  std::string DBFilePath;              // db_file_path
  int64_t SqliteNConn = 0;             // sqlite_n_conns
  int64_t WalkType = 0;                // walk_type: 0 folder walk, 1 USN walk
  USNParams USNWalkParams;             // usn_params
  int64_t MaxGoCPUs = 0;               // max_go_cpus, 0 = automatic
  bool EnforceScanWC = false;          // enforce_scan_worker_count
  // journal_full_walk_days: a journal walk becomes a folder walk when the last complete folder walk of the
  // state map is older than this many days (or unknown); 0 never. Sent only when set.
  int64_t JournalFullWalkDays = 0;

  bool operator==(const ScanOptions&) const = default;
};

// The stat record of a handed-out item or of a posted outcome.
struct Stat {
  int64_t MTime = 0;    // st_mtime: whole seconds since 1970-01-01 UTC
  bool IsDir = false;   // is_dir
  uint32_t Mode = 0;    // st_mode: POSIX-style mode word
  int64_t Size = 0;     // st_size
  int64_t Ino = 0;      // st_ino: low 64 bits of the file ID
  int64_t InoHigh = 0;  // st_ino_high: high 64 bits of the file ID
  std::string ACLSum;   // aclsum: checksum bytes, Base64 (encodeByte)
  std::string ACL;      // acl: security descriptor bytes, Base64 (encodeByte)
  uint32_t MDAttr = 0;  // mdattr: Windows attribute word

  bool operator==(const Stat&) const = default;
};

// One handed-out change.
struct UploadItem {
  std::string ServerPath;                    // server_path
  std::string DiskPath;                      // disk_path
  std::string ChangeType;                    // change_type: a ChangeTypeWord
  std::optional<::quillon::cmd::Stat> Stat;  // stat; absent is JSON null or a missing member

  bool operator==(const UploadItem&) const = default;
};

// The changes one GetChanges reply hands out.
using Batch = std::vector<UploadItem>;

// One posted outcome; the CommitChanges body is a JSON list of these.
struct InputItem {
  std::string ServerPath;                    // server_path, as handed out
  std::string OpType;                        // op_type: an OpTypeWord
  std::optional<::quillon::cmd::Stat> Stat;  // stat; needed by "Update" and "CrossUpdate"

  bool operator==(const InputItem&) const = default;
};

// Reply of every route except usn and stats, and of the uploader's routes.
struct RestOutput {
  int64_t Rc = 0;                  // rc: a ReplyCode
  std::string Message;             // message
  std::vector<UploadItem> Result;  // result: a batch, only in a GetChanges reply with rc 0

  bool operator==(const RestOutput&) const = default;
};

// The statistics map of the stats reply. Keys are kept in ascending byte order, which is the order they
// are written in. Values are any JSON values (integers, floats, text, nested maps and lists).
using StatsMap = nlohmann::json::object_t;

// Reply of the stats route.
struct StatOutput {
  int64_t Rc = 0;       // rc
  std::string Message;  // message
  StatsMap Result;      // result

  bool operator==(const StatOutput&) const = default;
};

// Reply of the usn route.
struct USNDetailOutput {
  int64_t Rc = 0;          // rc
  std::string Message;     // message
  uint64_t JournalID = 0;  // journal_id
  int64_t LastUSN = 0;     // last_usn

  bool operator==(const USNDetailOutput&) const = default;
};

// Body of the registration request to the uploader.
struct RegisterInput {
  int64_t Port = 0;  // port: the scan control port

  bool operator==(const RegisterInput&) const = default;
};

// Encoders. Each appends one compact JSON value and a line feed to out. Text is escaped so that the body is
// safe inside HTML and JavaScript ("<", ">", "&", U+2028, U+2029), control characters become \u00xx and
// every byte of an invalid UTF-8 sequence becomes \ufffd. Members marked "omitted when empty" in the
// records' contract are left out when empty; an empty list that is always written is written [].
// Errors: only a statistics map can fail (a NaN or infinite float, binary data, nesting deeper than 512
// levels); out is then left as it was.
base::Error encodeJSON(std::string& out, const ScanOptions& v);
base::Error encodeJSON(std::string& out, const std::vector<InputItem>& v);
base::Error encodeJSON(std::string& out, const RegisterInput& v);
base::Error encodeJSON(std::string& out, const RestOutput& v);
base::Error encodeJSON(std::string& out, const StatOutput& v);
base::Error encodeJSON(std::string& out, const USNDetailOutput& v);

// The service's replies, built from their parts and appended to out (the HTTP layer takes a string body).
base::Error writeResponse(std::string& out, int64_t rc, std::string_view message,
                          const std::vector<UploadItem>& result = {});
base::Error writeUSNDetailResponse(std::string& out, int64_t rc, std::string_view message, uint64_t journalID,
                                   int64_t lastUSN);
base::Error writeTelemetryResponse(std::string& out, int64_t rc, std::string_view message, const StatsMap& stats);

// Decoders. Each resets the record and fills it from the first JSON value of body; anything after that
// value is ignored. Member names match the keys exactly or, failing that, ignoring ASCII letter case;
// unknown members are skipped; a missing or null member leaves the zero value, a null `stat` stays
// absent, and a null body gives an empty record (or an empty list). Fails with kInvalid for a value of the
// wrong JSON type or a number that is not an integer in the field's range (the text names the member, as in
// member "[0].stat.st_mode"), for malformed JSON or invalid UTF-8 (the text gives line and column), and
// for nesting deeper than 512 levels or more than 1,000,000 elements in one list or object. On failure the
// record is left empty. Never throws. Thread-safe.
base::Error readRequest(std::string_view body, ScanOptions& out);
base::Error readRequest(std::string_view body, std::vector<InputItem>& out);
base::Error readRequest(std::string_view body, RegisterInput& out);
base::Error readRequest(std::string_view body, RestOutput& out);
base::Error readRequest(std::string_view body, StatOutput& out);
base::Error readRequest(std::string_view body, USNDetailOutput& out);

// A start request's options as far as its body could be read, next to the decoder's error: a body that is
// refused can still be logged with what it did say. Options holds every member read before the failure
// (the member that failed may be partly filled); on success it is what readRequest gives and Err is empty.
struct ScanOptionsRead {
  ScanOptions Options;
  base::Error Err;
};
ScanOptionsRead readScanOptions(std::string_view body);

}  // namespace quillon::cmd
