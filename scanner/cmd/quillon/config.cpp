#include "scanner/cmd/quillon/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/fspath.h"
#include "base/text.h"
#include "pkg/scanner/scan/walkparams.h"

namespace quillon::cmd {

namespace {

std::string sizeLimitText() {
  return "a configuration may have at most " + std::to_string(kMaxConfigBytes) + " (" +
         std::to_string(kMaxConfigBytes >> 20) + " MiB)";
}

// yaml-cpp reports through exceptions; this adapter is the only place they are caught.
class Decoder {
 public:
  base::Error err;

  void text(const YAML::Node& map, const char* key, std::string* out) {
    const YAML::Node n = map[key];
    if (!present(n)) return;
    if (!n.IsScalar()) return fail(n, key, "a text");
    *out = n.Scalar();
  }

  void integer(const YAML::Node& map, const char* key, int64_t* out) {
    const YAML::Node n = map[key];
    if (!present(n)) return;
    if (!n.IsScalar() || n.Tag() == "!") return fail(n, key, "an integer");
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
    if (!n.IsScalar() || n.Tag() == "!") return fail(n, key, "a boolean");
    try {
      *out = n.as<bool>();
    } catch (const YAML::Exception&) {
      fail(n, key, "a boolean");
    }
  }

  void textList(const YAML::Node& map, const char* key, std::vector<std::string>* out) {
    const YAML::Node n = map[key];
    if (!present(n)) return;
    if (!n.IsSequence()) return fail(n, key, "a list of texts");
    std::vector<std::string> items;
    for (const YAML::Node& item : n) {
      if (item.IsNull()) {
        items.emplace_back();
        continue;
      }
      if (!item.IsScalar()) return fail(item, key, "a list of texts");
      items.push_back(item.Scalar());
    }
    *out = std::move(items);
  }

 private:
  bool present(const YAML::Node& n) const { return err.ok() && n.IsDefined() && !n.IsNull(); }

  void fail(const YAML::Node& n, const char* key, const char* want) {
    if (!err.ok()) return;
    std::string shown = n.IsScalar() ? "\"" + n.Scalar() + "\"" : n.IsSequence() ? "a list" : "a mapping";
    err = base::Error::Invalid("yaml: line " + std::to_string(n.Mark().line + 1) + ": cannot decode " + shown +
                               " as " + want + " for key " + key);
  }
};

}  // namespace

base::Result<WalkOptions> DecodeWalkOptions(const std::string& yamlText) {
  if (static_cast<uint64_t>(yamlText.size()) > static_cast<uint64_t>(kMaxConfigBytes)) {
    return base::Error::Invalid("yaml: the text has " + std::to_string(yamlText.size()) + " bytes; " +
                                sizeLimitText());
  }
  YAML::Node root;
  try {
    root = YAML::Load(yamlText);
  } catch (const YAML::Exception& e) {
    return base::Error::Invalid("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  WalkOptions o;
  if (!root.IsDefined() || root.IsNull()) return o;  // an empty file: every key missing
  if (!root.IsMap()) {
    return base::Error::Invalid("yaml: line " + std::to_string(root.Mark().line + 1) +
                                ": the configuration must be a mapping of keys to values");
  }
  // A key written twice is almost always an editing mistake; which value wins would be a guess.
  std::set<std::string> seen;
  for (const auto& kv : root) {
    if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
      return base::Error::Invalid("yaml: line " + std::to_string(kv.first.Mark().line + 1) + ": key " +
                                  kv.first.Scalar() + " is defined twice");
    }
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
    d.boolean(root, "skip_acl", &o.SkipACL);
    const YAML::Node filters = root["filters"];
    if (filters.IsDefined() && !filters.IsNull()) {
      if (!filters.IsMap()) {
        return base::Error::Invalid("yaml: line " + std::to_string(filters.Mark().line + 1) +
                                    ": cannot decode filters: it must be a mapping");
      }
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
    return base::Error::Invalid("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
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
