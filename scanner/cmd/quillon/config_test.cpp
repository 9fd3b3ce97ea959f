/*
 * Exercises the three entry points of the configuration code: decoding YAML text, validating the
 * decoded options, and loading a file, which does both. Most tests are tables of an input and its
 * expected outcome, run in a loop that names the failing input. Small builders supply text that
 * would be unwieldy to write out: a valid configuration with some keys replaced, deep nesting,
 * wide encodings and alias chains. The error messages are compared as text, with line numbers and
 * key names, so a change of wording in the decoder, validator or loader has to be made here too.
 */
#include "scanner/cmd/quillon/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/tempdir.h"

namespace quillon::cmd {
namespace {

// A baseline that passes every validation rule, so a test that changes one key knows which rule it
// provokes. smart_scan is absent and therefore false, which keeps the ss_age_threshold rule out of
// play. A key that becomes mandatory must be added here, or the cases expected to be valid fail.
constexpr const char* kValid = R"(
log_file: /var/log/q.log
results_file: /tmp/results
db_file_path: /tmp/state.db
results_threshold: 1000
scan_worker_count: 2
sqlite_n_conns: 2
)";

// kValid with some keys replaced or added: "key: value" lines separated by newlines.
std::string withKeys(const std::string& overrides) {
  // The map holds one entry per key, so an override replaces the line of kValid instead of
  // following it; the decoder would refuse the same key written twice. Its sorting also fixes the
  // order of the output. Only flat keys work here: an indented line would be sorted away from its
  // parent.
  std::map<std::string, std::string> keys;
  auto add = [&](const std::string& text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // A last line without a newline ends at the end of the text; pos then becomes size + 1 and
      // the loop stops.
      if (nl == std::string::npos) nl = text.size();
      const std::string line = text.substr(pos, nl - pos);
      // Splits at the first colon, so later colons stay in the value. Lines without a colon, such
      // as the empty first line of kValid, are dropped.
      const size_t colon = line.find(':');
      if (colon != std::string::npos) keys[line.substr(0, colon)] = line.substr(colon + 1);
      pos = nl + 1;
    }
  };
  add(kValid);
  // Must come after kValid, because the later assignment to a key wins.
  add(overrides);
  std::string out;
  // No space is added after the colon, since the value kept its own: "results_threshold: 0" is
  // stored as "results_threshold" and " 0", and comes out unchanged.
  for (const auto& [k, v] : keys) out += k + ":" + v + "\n";
  return out;
}

// Sets every key of the options in one text, including forms that are easy to lose: "yes" as a
// boolean, a hexadecimal integer (0x10 is read as 16), and lists in both flow and block style. The
// unknown key holds a list to show that its value isn't type-checked either.
TEST(Config, DecodesEveryKey) {
  auto r = DecodeWalkOptions(R"(
root_paths: [/, /home/user]
fset_dir: /mnt/snap
scan_worker_count: 4
results_threshold: 1000
results_file: out/results
log_file: out/q.log
use_usn: true
smart_scan: yes
force_scan: false
ss_age_threshold: 30
journal_full_walk_days: 3
skip_acl: true
filters:
  exclude_folders:
    - /data/tmp
    - node_modules
  exclude_extensions: "*.tmp;*.bak"
  include_extensions: "*.doc*"
db_file_path: out/state.db
sqlite_n_conns: 3
max_go_cpus: 0x10
enforce_scan_worker_count: true
unknown_key: [ignored]
)");
  // Stops the test on failure, as the value may only be taken from a successful result.
  ASSERT_TRUE(r.ok()) << r.error().message();
  const WalkOptions& o = *r;
  EXPECT_EQ(o.RootPaths, (std::vector<std::string>{"/", "/home/user"}));
  EXPECT_EQ(o.FSetDir, "/mnt/snap");
  EXPECT_EQ(o.ScanWorkerCount, 4);
  EXPECT_EQ(o.ResultsThreshold, 1000);
  EXPECT_EQ(o.ResultsFile, "out/results");
  EXPECT_EQ(o.LogFile, "out/q.log");
  EXPECT_TRUE(o.UseUSN);
  EXPECT_TRUE(o.SmartScan);
  EXPECT_FALSE(o.ForceScan);
  EXPECT_EQ(o.SSAgeThreshold, 30);
  EXPECT_EQ(o.JournalFullWalkDays, 3);
  EXPECT_TRUE(o.SkipACL);
  ASSERT_TRUE(o.Filters.has_value());
  EXPECT_EQ(o.Filters->ExcludeFolders, (std::vector<std::string>{"/data/tmp", "node_modules"}));
  EXPECT_EQ(o.Filters->ExcludeExtensions, "*.tmp;*.bak");
  EXPECT_EQ(o.Filters->IncludeExtensions, "*.doc*");
  EXPECT_EQ(o.DBFilePath, "out/state.db");
  EXPECT_EQ(o.SqliteNConns, 3);
  EXPECT_EQ(o.MaxGoCPUs, 16);
  EXPECT_TRUE(o.EnforceScanWorkerCount);
}

TEST(Config, MissingKeysKeepZeroValues) {
  // An empty text and a lone null both count as a configuration without keys, and a key with
  // nothing after it counts as missing. So "filters:" leaves Filters absent rather than present
  // and empty.
  for (const char* text : {"", "~", "fset_dir:", "filters:"}) {
    auto r = DecodeWalkOptions(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(r->ScanWorkerCount, 0);
    EXPECT_TRUE(r->RootPaths.empty());
    EXPECT_FALSE(r->Filters.has_value());
    EXPECT_FALSE(r->UseUSN);
    // The one default checked here that isn't zero or empty: 7 days. Zero would mean that the
    // journal walk is never replaced by a folder walk.
    EXPECT_EQ(r->JournalFullWalkDays, defaultJournalFullWalkDays);
  }
}

// Expected texts are fragments here, because the wording of syntax errors such as the unclosed
// "[1, 2" isn't pinned down beyond its "yaml: line" start. The integer of twenty nines lies above
// the int64_t maximum of about 9.2e18 and must be an error, not a wrapped or clamped number.
TEST(Config, WrongTypesAreErrorsNotZeros) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"scan_worker_count: abc", "yaml: line 1: cannot decode \"abc\" as an integer for key scan_worker_count"},
      {"scan_worker_count: \"5\"", "yaml: line 1: cannot decode \"5\" as an integer for key scan_worker_count"},
      {"a: 1\nresults_threshold: 1.5", "yaml: line 2: cannot decode \"1.5\" as an integer for key results_threshold"},
      {"sqlite_n_conns: 99999999999999999999", "cannot decode \"99999999999999999999\" as an integer"},
      {"use_usn: maybe", "yaml: line 1: cannot decode \"maybe\" as a boolean for key use_usn"},
      {"smart_scan: 1", "cannot decode \"1\" as a boolean for key smart_scan"},
      {"root_paths: /home", "yaml: line 1: cannot decode \"/home\" as a list of texts for key root_paths"},
      {"root_paths: [[a]]", "cannot decode a list as a list of texts for key root_paths"},
      {"log_file: [a, b]", "yaml: line 1: cannot decode a list as a text for key log_file"},
      {"filters: none", "yaml: line 1: cannot decode filters: it must be a mapping"},
      {"filters:\n  exclude_folders: x", "yaml: line 2: cannot decode \"x\" as a list of texts for key exclude_folders"},
      {"- a\n- b", "yaml: line 1: the configuration must be a mapping of keys to values"},
      {"a: [1, 2", "yaml: line "},
      {"a: b: c", "yaml: line 1: "},
      {"log_file: a\nresults_file: b\nlog_file: c", "yaml: line 3: key log_file is defined twice"},
  };
  for (const auto& c : cases) {
    auto r = DecodeWalkOptions(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.yaml << " -> " << r.error().message();
    // Holds for parser errors as well as the decoder's own, so a message always fits on one log
    // line.
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << "one line: " << r.error().message();
  }
}

// Nests n flow lists under the key a: "a: [[...]]"; with the top-level mapping that is n + 1 levels.
std::string nestedLists(int n) {
  // The mapping of "a" is the first level, so nestedLists(63) reaches exactly the 64 levels
  // allowed and nestedLists(64) is the smallest input refused. Both sides of the limit are tested.
  return "a: " + std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
}

// Text in the given wide encoding (from ASCII and BMP characters), with a byte order mark when asked.
std::string wide(const std::u16string& text, int unitBytes, bool bigEndian, bool bom) {
  // Units are copied one by one without joining surrogate pairs. That lets a test emit a lone
  // surrogate on purpose, and is why characters beyond the BMP would come out wrong with four-byte
  // units.
  std::u32string units;
  // The mark is written as an ordinary unit, so it takes on the chosen byte order: FE FF in
  // big-endian UTF-16, FF FE in little-endian.
  if (bom) units.push_back(0xFEFF);
  units.insert(units.end(), text.begin(), text.end());
  std::string out;
  for (char32_t u : units) {
    for (int i = 0; i < unitBytes; i++) {
      // Picks the byte for position i. With two-byte units, U+00E9 big-endian uses shifts 8 then 0
      // and gives 00 E9; little-endian uses 0 then 8 and gives E9 00.
      const int shift = 8 * (bigEndian ? unitBytes - 1 - i : i);
      out.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
  }
  return out;
}

// Compares whole messages, so the reported line and the cut of long values are checked too: a
// value of 100000 digits is shown as its first 60 and "...". Texts with an embedded NUL need an
// explicit length, 19 in the case below, or the string would end at the NUL.
TEST(Config, HostileAndMalformedTextIsRefusedWithItsReason) {
  const std::string tooDeepBlock = [] {
    std::string s;
    for (int i = 0; i < 100; i++) s += std::string(static_cast<size_t>(i), ' ') + "k" + std::to_string(i) + ":\n";
    return s;
  }();
  struct Case {
    std::string yaml;
    std::string want;  // the whole message
  } cases[] = {
      // A key written twice, at any level.
      {"filters:\n  exclude_extensions: '*.a'\n  exclude_extensions: '*.b'",
       "yaml: line 3: key exclude_extensions is defined twice"},
      {"filters:\n  exclude_folders: [a]\n  include_extensions: x\n  exclude_folders: [b]",
       "yaml: line 4: key exclude_folders is defined twice"},
      {"other:\n  - {a: 1, b: 2, a: 3}", "yaml: line 2: key a is defined twice"},
      {"filters:\n  name: &k exclude_extensions\n  *k : x\n  exclude_extensions: y",
       "yaml: line 4: key exclude_extensions is defined twice"},
      // An explicit tag decides the type.
      {"scan_worker_count: !!str 5",
       "yaml: line 1: cannot decode \"5\" tagged !!str as an integer for key scan_worker_count"},
      {"sqlite_n_conns: !!float 2",
       "yaml: line 1: cannot decode \"2\" tagged !!float as an integer for key sqlite_n_conns"},
      {"use_usn: !!str true", "yaml: line 1: cannot decode \"true\" tagged !!str as a boolean for key use_usn"},
      {"log_file: !!int 5", "yaml: line 1: cannot decode \"5\" tagged !!int as a text for key log_file"},
      {"fset_dir: !secret x", "yaml: line 1: cannot decode \"x\" tagged !secret as a text for key fset_dir"},
      {"root_paths: [a, !!int 7]",
       "yaml: line 1: cannot decode \"7\" tagged !!int as a list of texts for key root_paths"},
      {"log_file: !!null x", "yaml: line 1: cannot decode \"x\" tagged !!null as a text for key log_file"},
      {"filters: !x {exclude_folders: [a]}",
       "yaml: line 1: cannot decode a mapping tagged !x as a mapping for key filters"},
      {"!x {log_file: a}", "yaml: line 1: the configuration must be a mapping of keys to values, not one tagged !x"},
      // Nesting: refused at the first level too many, never left to the parser's recursion.
      {nestedLists(64), "yaml: line 1: lists and mappings nested deeper than 64 levels"},
      {nestedLists(5000), "yaml: line 1: lists and mappings nested deeper than 64 levels"},
      {std::string(20000, '['), "yaml: line 1: lists and mappings nested deeper than 64 levels"},
      {tooDeepBlock, "yaml: line 65: lists and mappings nested deeper than 64 levels"},
      {[] {
         std::string s;
         for (int i = 0; i < 5000; i++) s += "- ";
         return s + "x";
       }(),
       "yaml: line 1: lists and mappings nested deeper than 64 levels"},
      // Text YAML does not allow, before the parser could misread it.
      {std::string("a: 1\nlog_file: a\0b\n", 19), "yaml: line 2: character U+0000 is not allowed in a YAML file"},
      {"a: 1\n\x04\nb: 2", "yaml: line 2: character U+0004 is not allowed in a YAML file"},
      {"a: 1\nb: 2\nlog_file: \xff\xfe", "yaml: line 3: invalid UTF-8"},
      {"log_file: \xc3(", "yaml: line 1: invalid UTF-8"},
      {wide(u"a: 1\nb: \xd800\n", 2, false, true), "yaml: line 2: invalid UTF-16"},
      {wide(u"a: \x0001\n", 2, true, true), "yaml: line 1: character U+0001 is not allowed in a YAML file"},
      // A NUL written as an escape would cut a path short.
      {"log_file: \"q.log\\0.txt\"", "yaml: line 1: the value of key log_file contains a NUL character"},
      {"root_paths: [/a, \"/b\\0\"]", "yaml: line 1: the value of key root_paths contains a NUL character"},
      // A message stays one short line, whatever the value holds.
      {"scan_worker_count: " + std::string(100000, '9'),
       "yaml: line 1: cannot decode \"" + std::string(60, '9') + "...\" as an integer for key scan_worker_count"},
      {"results_threshold: |\n  1\n  2",
       "yaml: line 1: cannot decode \"1\\n2\" as an integer for key results_threshold"},
      // Above the size limit, however harmless the text.
      {std::string(static_cast<size_t>(kMaxConfigBytes) + 1, '#'),
       "yaml: the text has 1048577 bytes; a configuration may have at most 1048576 (1 MiB)"},
  };
  for (const auto& c : cases) {
    auto r = DecodeWalkOptions(c.yaml);
    // Some inputs are a megabyte long; only their start goes into the failure output.
    const std::string shown = c.yaml.substr(0, 80);
    if (r.ok()) {
      ADD_FAILURE() << "accepted: " << shown;
      // Moves on instead of ending the test, so one wrong case doesn't hide the others.
      continue;
    }
    EXPECT_EQ(r.error().message(), c.want) << shown;
  }
}

TEST(Config, TagsEncodingsAndLimitsThatAreRead) {
  // Aliases are references: a thousand-billion-fold expansion under an ignored key costs nothing.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Every level refers to the previous one ten times: l0 holds 10 items, l1 stands for 100, and
  // l12 for 10^13. An anchor must be defined before it is used, so the levels are written in
  // ascending order. The text itself nests only two levels deep, well within the limit.
  for (int i = 1; i <= 12; i++) {
    const std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 10; j++) laughs += ", " + prev;
    laughs += "]\n";
  }
  laughs += "log_file: x\n";
  std::string atLimit = "log_file: x\n";
  // Fills up with one long comment line to exactly kMaxConfigBytes: 12 bytes of key and newline
  // plus 1048564 "#". The limit is inclusive, and one byte more is refused in the test above.
  atLimit += std::string(static_cast<size_t>(kMaxConfigBytes) - atLimit.size(), '#');
  struct Case {
    std::string yaml;
    std::string logFile;
  } cases[] = {
      {"log_file: !!str 5", "5"},
      {"log_file: 5", "5"},  // untagged: a text key reads the text as written
      {"log_file: !!null", ""},
      {"log_file: !!null ~", ""},
      {nestedLists(63) + "\nlog_file: x", "x"},
      {laughs, "x"},
      {atLimit, "x"},
      {"\xef\xbb\xbflog_file: caf\xc3\xa9", "caf\xc3\xa9"},
      {wide(u"log_file: caf\u00e9\n", 2, false, true), "caf\xc3\xa9"},
      {wide(u"log_file: caf\u00e9\n", 2, true, false), "caf\xc3\xa9"},
      {wide(u"log_file: caf\u00e9\n", 4, false, true), "caf\xc3\xa9"},
      {wide(u"log_file: caf\u00e9\n", 4, true, false), "caf\xc3\xa9"},
  };
  // Whatever the encoding of the input, the decoded text is UTF-8, so the wide cases expect the
  // same bytes as the UTF-8 one.
  for (const auto& c : cases) {
    auto r = DecodeWalkOptions(c.yaml);
    if (!r.ok()) {
      ADD_FAILURE() << c.yaml.substr(0, 80) << ": " << r.error().message();
      continue;
    }
    EXPECT_EQ(r->LogFile, c.logFile) << c.yaml.substr(0, 80);
  }

  // An explicit tag can also permit what the plain form doesn't: a quoted "5" is refused for an
  // integer key, but !!int "5" is read as 5.
  auto r = DecodeWalkOptions(R"(
scan_worker_count: !!int "5"
sqlite_n_conns: !!int 0x10
use_usn: !!bool yes
root_paths: !!seq [a, !!str 1, ~, !!null]
filters: !!map {exclude_extensions: !!str '*.a'}
)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ScanWorkerCount, 5);
  EXPECT_EQ(r->SqliteNConns, 16);
  EXPECT_TRUE(r->UseUSN);
  // Nulls inside the list become empty texts and keep their place, so four items stay four.
  EXPECT_EQ(r->RootPaths, (std::vector<std::string>{"a", "1", "", ""}));
  ASSERT_TRUE(r->Filters.has_value());
  EXPECT_EQ(r->Filters->ExcludeExtensions, "*.a");
}

// Two cases break two rules at once and expect only the earlier one, which pins the order: log
// file before results file, threshold before connection count. A zero ss_age_threshold is an error
// only while smart_scan is on.
TEST(Config, ValidationRulesInOrder) {
  struct Case {
    const char* extra;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"log_file: ''", "Kindly provide log file path in config file"},
      {"log_file: ''\nresults_file: ''", "Kindly provide log file path in config file"},
      {"results_file: ''", "Kindly provide ResultsFile path in config file"},
      {"db_file_path: ''", "Kindly provide DBFilePath path in config file"},
      {"results_threshold: 0", "Scan config: results threshold should be > 0"},
      {"scan_worker_count: -1", "Scan config: scan worker count should be > 0"},
      {"sqlite_n_conns: 0", "Scan config: sqlite_n_conn count should be > 0"},
      {"results_threshold: 0\nsqlite_n_conns: 0", "Scan config: results threshold should be > 0"},
      {"smart_scan: true\nss_age_threshold: 0", "Scan config: SSAgeThreshold should be > 0"},
      {"smart_scan: true\nss_age_threshold: -3", "Scan config: SSAgeThreshold should be > 0"},
      {"smart_scan: false\nss_age_threshold: 0", nullptr},
      {"smart_scan: true\nss_age_threshold: 7", nullptr},
      {"journal_full_walk_days: -1", "Scan config: journal_full_walk_days should be 0 (never) or more"},
      {"journal_full_walk_days: 0", nullptr},
      // A configuration names its counts: 0, the default of a start request, is refused here. The upper
      // limits of a start request are not the configuration's rules.
      {"scan_worker_count: 0", "Scan config: scan worker count should be > 0"},
      {"sqlite_n_conns: -2", "Scan config: sqlite_n_conn count should be > 0"},
      {"results_threshold: -1", "Scan config: results threshold should be > 0"},
      {"results_threshold: 1\nscan_worker_count: 1\nsqlite_n_conns: 1", nullptr},
      {"results_threshold: 2000000\nscan_worker_count: 5000\nsqlite_n_conns: 5000", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = DecodeWalkOptions(withKeys(c.extra));
    // Out-of-range numbers such as -1 are well-typed, so decoding has to succeed; refusing them is
    // left to validateScanOptions.
    ASSERT_TRUE(r.ok()) << r.error().message();
    base::Error err = validateScanOptions(*r);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << c.extra << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want) << c.extra;
    }
  }
}

TEST(Config, LoadReportsFileProblemsOnOneLine) {
  base::TempDir dir;
  auto missing = loadConfigFile(dir.sub("nope.yaml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.sub("nope.yaml") + ": No such file or directory");
  // On Linux a folder can be opened for reading and fails only when read, hence "read" in this
  // message where the missing file has "open".
  auto folder = loadConfigFile(dir.str());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "read " + dir.str() + ": Is a directory");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(dir.sub("ok.yaml")) << kValid;
  auto ok = loadConfigFile(dir.sub("ok.yaml"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->LogFile, "/var/log/q.log");

  // Well-formed YAML that lacks most required keys. log_file satisfies the first rule, so the
  // error is that of the second, showing that loading validates after decoding.
  std::ofstream(dir.sub("invalid.yaml")) << "log_file: x\n";
  auto invalid = loadConfigFile(dir.sub("invalid.yaml"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "Kindly provide ResultsFile path in config file");
}

TEST(Config, LoadReadsNoMoreThanTheSizeLimit) {
  base::TempDir dir;
  // Harmless text, only too long: refused before it is read.
  const std::string big = dir.sub("big.yaml");
  {
    // The enclosing block closes the stream, so the full size is on disk before loadConfigFile
    // looks at it.
    std::ofstream out(big, std::ios::binary);
    out << "log_file: x\n" << std::string(static_cast<size_t>(kMaxConfigBytes), '#');
  }
  auto r = loadConfigFile(big);
  ASSERT_FALSE(r.ok());
  // 12 bytes of key and newline plus 1048576 "#" make 1048588. The exact figure can be named
  // because a regular file has a known size.
  EXPECT_EQ(r.error().message(),
            "read " + big + ": the file has 1048588 bytes; a configuration may have at most 1048576 (1 MiB)");

  // A device without end is read only up to one byte past the limit.
  auto zero = loadConfigFile("/dev/zero");
  // A device reports no usable size, so the message says only "more than". The size error comes
  // first: the NUL bytes read are never reported as forbidden characters.
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(),
            "read /dev/zero: the file has more than 1048576 bytes; a configuration may have at most 1048576 (1 MiB)");
}

}  // namespace
}  // namespace quillon::cmd
