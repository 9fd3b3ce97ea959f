/*
 * Turns the recorder's command line into an Options value, or into an error that names the
 * argument at fault. Defaults are set first and the arguments then overwrite them from left to
 * right, so the last of a repeated option wins. The size limit goes through its own parser for
 * number and unit before it is held against the journal's minimum. Paths are taken as given,
 * without a look at the file system.
 */
#include "recorder/options.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/writer.h"

namespace quillon::recorder {

namespace {

// 256 MiB; the usage text states this default too, so the two must change together.
constexpr uint64_t defaultMaxSize = 256ull << 20;

base::Result<uint64_t> parseSize(const std::string& text) {
  // With digits alone the search finds nothing and gives npos, which min turns into the text's
  // length, leaving the unit empty.
  const size_t i = std::min(text.find_first_not_of("0123456789"), text.size());
  if (i == 0) return base::Error::Invalid("--max-size " + text + ": not a number of bytes");
  const std::optional<int64_t> number = base::ParseInt64(std::string_view(text).substr(0, i));
  if (!number) return base::Error::Invalid("--max-size " + text + ": too large");
  const auto v = static_cast<uint64_t>(*number);
  std::string unit = text.substr(i);
  int shift = 0;
  if (unit == "" || unit == "B") {
    shift = 0;
  } else if (unit == "K" || unit == "KiB") {
    shift = 10;
  } else if (unit == "M" || unit == "MiB") {
    shift = 20;
  } else if (unit == "G" || unit == "GiB") {
    shift = 30;
  } else {
    return base::Error::Invalid("--max-size " + text + ": unknown unit '" + unit + "' (K, M or G)");
  }
  // Checked before shifting, since the shift would silently drop high bits. For G the largest
  // number allowed is 2^34 - 1 = 17179869183.
  if (shift > 0 && v > (UINT64_MAX >> shift)) return base::Error::Invalid("--max-size " + text + ": too large");
  return v << shift;
}

}  // namespace

std::string Usage() {
  return "usage: quillon-recorder --mount DIR [--journal-root DIR] [--max-size BYTES] [--log FILE]\n"
         "       quillon-recorder --help | --version\n"
         "Keeps the change journal of the file system mounted at DIR for quillon's journal scans.\n"
         "  --mount DIR          the mount point of the file system to watch (required)\n"
         "  --journal-root DIR   where journals are kept (default " +
         std::string(chjournal::DefaultRoot) +
         ")\n"
         "  --max-size BYTES     the journal's size limit; K, M, G for KiB, MiB, GiB (default 256M, least 64K)\n"
         "  --log FILE           log to FILE (rotated at 10 MB) instead of standard error\n"
         "Needs root (CAP_SYS_ADMIN) and Linux 5.17 or later.\n";
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  o.JournalRoot = chjournal::DefaultRoot;
  o.MaxSize = defaultMaxSize;
  bool haveMount = false;
  for (size_t i = 0; i < args.size(); i++) {
    std::string name = args[i];
    std::string value;
    bool inline_ = false;
    // Splits at the first "=", so --log=a=b gives the value "a=b". Arguments without leading
    // dashes are not split.
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_ = true;
    }
    if (name == "--help" || name == "-h") {
      o.Help = true;
      // Parsing goes on after --help, so an unknown argument behind it is still an error.
      continue;
    }
    if (name == "--version") {
      o.Version = true;
      continue;
    }
    if (name != "--mount" && name != "--journal-root" && name != "--max-size" && name != "--log") {
      return base::Error::Invalid("unknown argument " + args[i]);
    }
    if (!inline_) {
      if (i + 1 >= args.size()) return base::Error::Invalid(name + " needs a value");
      // Stepping i here keeps the loop from taking the value for the next argument.
      value = args[++i];
    }
    // Catches both --mount= and an empty argument after --mount.
    if (value.empty()) return base::Error::Invalid(name + " needs a value");
    if (name == "--mount") {
      o.Mount = value;
      haveMount = true;
    } else if (name == "--journal-root") {
      o.JournalRoot = value;
    } else if (name == "--log") {
      o.LogFile = value;
    } else {
      auto size = parseSize(value);
      if (!size.ok()) return size.error();
      if (*size < chjournal::MinMaxSize) {
        return base::Error::Invalid("--max-size " + value + ": at least " + std::to_string(chjournal::MinMaxSize) +
                                    " bytes");
      }
      o.MaxSize = *size;
    }
  }
  // Checked after the loop, because --help or --version may stand anywhere and lifts the
  // requirement.
  if (!haveMount && !o.Help && !o.Version) return base::Error::Invalid("--mount DIR is required");
  return o;
}

}  // namespace quillon::recorder
