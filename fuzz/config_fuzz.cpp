// Fuzz target: the YAML configuration of standalone mode, as loadConfigFile reads it after the file (the size
// limit is checked before the text is parsed). Whatever the text, the reader returns options or an error:
// no crash, no exception, no hang, no unbounded memory. Options that were read hold no NUL in any text, and an
// error is one line that names its problem.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scanner/cmd/quillon/config.h"

namespace {

[[noreturn]] void fault(const std::string& what, std::string_view text) {
  std::fprintf(stderr, "config fuzz: %s\ntext (%zu bytes): %.*s\n", what.c_str(), text.size(),
               static_cast<int>(text.size() > 2000 ? 2000 : text.size()), text.data());
  std::abort();
}

void checkText(const std::string& value, const char* key, std::string_view text) {
  if (value.find('\0') != std::string::npos) fault(std::string("a NUL in the value of ") + key, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon::cmd;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const quillon::base::Result<WalkOptions> got = DecodeWalkOptions(text);
  if (!got.ok()) {
    const std::string& msg = got.error().message();
    if (got.error().kind() != quillon::base::ErrorKind::kInvalid) fault("a refusal that is not kInvalid: " + msg, text);
    if (msg.rfind("yaml: ", 0) != 0) fault("an error that does not say it is the configuration's: " + msg, text);
    if (msg.find('\n') != std::string::npos) fault("an error of more than one line: " + msg, text);
    return 0;
  }
  const WalkOptions& o = *got;
  for (const std::string& p : o.RootPaths) checkText(p, "root_paths", text);
  checkText(o.FSetDir, "fset_dir", text);
  checkText(o.ResultsFile, "results_file", text);
  checkText(o.LogFile, "log_file", text);
  checkText(o.DBFilePath, "db_file_path", text);
  if (o.Filters) {
    for (const std::string& p : o.Filters->ExcludeFolders) checkText(p, "exclude_folders", text);
    checkText(o.Filters->ExcludeExtensions, "exclude_extensions", text);
    checkText(o.Filters->IncludeExtensions, "include_extensions", text);
  }
  validateScanOptions(o).IgnoreError();  // any answer will do; it must only be given
  return 0;
}
