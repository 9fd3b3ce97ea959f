// Runs the real quillon binary and checks the start-up messages and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/tempdir.h"
#include "base/version.h"
#include "pkg/testutil/process.h"

namespace quillon::cmd {
namespace {

using testutil::RunProcess;

// RunMain prints argv[0] in its usage text, so the expected messages contain this same path.
const std::string kBin = QUILLON_BIN;

// Each of these runs ends while the arguments are being parsed, before a configuration is opened,
// so config.yaml and log.txt need not exist.
TEST(Cli, UsageAndArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "Error: not enough args\nUsage: " + kBin + " <config filepath>\n"},
      {{"--backup", "id", "9000", "log.txt"}, "Error: not enough args\nUsage: " + kBin +
                                                  " --backup scanid port logFilePath scanBufsize\n"},
      {{"--backup"}, "Error: not enough args\nUsage: " + kBin + " --backup scanid port logFilePath scanBufsize\n"},
      {{"--backup", "id", "9000", "log.txt", "abc"}, "Invalid scan buffer size\n"},
      {{"--backup", "id", "9000", "log.txt", "99999999999999999999"}, "Invalid scan buffer size\n"},
      {{"config.yaml", "12x"}, "Invalid scan buffer size\n"},
      {{"config.yaml", ""}, "Invalid scan buffer size\n"},
  };
  // The twenty-digit size exceeds the int64 maximum of 9223372036854775807 and must be refused,
  // not wrapped or clamped.
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 1) << c.want;
    EXPECT_EQ(r.out, c.want);
  }
}

// An administrator tells which release runs from the command line and from the first record of every log.
TEST(Cli, VersionIsPrintedAndStartsTheLog) {
  const std::string version(base::Version());
  // Two dots with digits as the only other characters: a version looks like 1.2.3 and carries no
  // suffix.
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
  auto r = RunProcess({kBin, "--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "quillon " + version + "\n");

  // The log, results and state files lie beside the tree folder, so the run does not write them
  // into the folder it is given as fset_dir.
  base::TempDir dir;
  std::filesystem::create_directories(dir.sub("tree/a"));
  std::ofstream(dir.sub("config.yaml")) << "root_paths: [/]\nfset_dir: '" << dir.sub("tree") << "'\nlog_file: '"
                                        << dir.sub("q.log") << "'\nresults_file: '" << dir.sub("results")
                                        << "'\ndb_file_path: '" << dir.sub("state.db")
                                        << "'\nresults_threshold: 100\nscan_worker_count: 1\nsqlite_n_conns: 1\n";
  // With no size argument the buffer defaults to 250 pages. A successful run sleeps two seconds
  // before it exits, so this line takes at least that long.
  ASSERT_EQ(RunProcess({kBin, dir.sub("config.yaml")}).exitCode, 0);
  std::ifstream log(dir.sub("q.log"));
  std::string first;
  // Only the first line is read, so the check fails if anything is logged ahead of the start-up
  // record.
  std::getline(log, first);
  EXPECT_NE(first.find("quillon=\"Starting quillon\" Version=" + version + " Mode=standalone"), std::string::npos)
      << first;
}

TEST(Cli, InvalidPortComesBeforeAnyLogFile) {
  base::TempDir dir;
  const std::string log = dir.sub("q.log");
  // The size is parsed before the port, so it has to be valid for the run to reach the port check;
  // "+100" also shows that a leading plus is accepted. The surplus arguments are ignored, as only
  // too few are an error.
  auto r = RunProcess({kBin, "--backup", "id", "x", log, "+100", "extra", "args"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Invalid Port\n");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(Cli, ConfigurationErrorsArePrintedOnOneLine) {
  base::TempDir dir;
  // This file lacks the results and database paths too, yet the message must name the log file.
  // The "-5" case below shows that a negative size passes the argument parser and leaves the
  // configuration error to be reported.
  std::ofstream(dir.sub("nolog.yaml")) << "fset_dir: /\nscan_worker_count: 2\n";
  std::ofstream(dir.sub("bad.yaml")) << "log_file: [x\n";
  // Complete but for the age threshold that smart_scan requires, so the run gets past the other
  // settings and fails on that one.
  std::ofstream(dir.sub("smart.yaml")) << "log_file: l\nresults_file: r\ndb_file_path: d\nresults_threshold: 1\n"
                                          "scan_worker_count: 1\nsqlite_n_conns: 1\nsmart_scan: true\n";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{dir.sub("nolog.yaml")}, "Kindly provide log file path in config file\n"},
      {{dir.sub("nolog.yaml"), "-5"}, "Kindly provide log file path in config file\n"},
      {{dir.sub("smart.yaml")}, "Scan config: SSAgeThreshold should be > 0\n"},
      {{dir.sub("missing.yaml")}, "open " + dir.sub("missing.yaml") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 1) << c.want;
    EXPECT_EQ(r.out, c.want);
  }
  auto bad = RunProcess({kBin, dir.sub("bad.yaml")});
  EXPECT_EQ(bad.exitCode, 1);
  // The parser's own wording is left open; only the prefix and the single line are fixed.
  EXPECT_EQ(bad.out.rfind("yaml: line ", 0), 0u) << bad.out;
  EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1) << bad.out;
  EXPECT_EQ(bad.err, "") << "no stack trace, no crash";
}

// A configuration of 16 MiB, a valid one but for its thousands of exclude folders, once made the YAML reader
// use a gigabyte of memory and more; under an address-space limit it ended with exit code 1 and no word.
TEST(Cli, HugeConfigurationIsRefusedUnreadUnderAMemoryLimit) {
  base::TempDir dir;
  const std::string path = dir.sub("huge.yaml");
  int64_t size = 0;
  {
    // Binary mode keeps the bytes on disk equal to the count in size, and the enclosing block
    // closes the stream, which flushes it before the process reads the file.
    std::ofstream out(path, std::ios::binary);
    const std::string head = "log_file: " + dir.sub("q.log") + "\nresults_file: " + dir.sub("r") +
                             "\ndb_file_path: " + dir.sub("s.db") +
                             "\nresults_threshold: 1\nscan_worker_count: 1\nsqlite_n_conns: 1\n"
                             "filters:\n  exclude_folders:\n";
    std::string chunk;
    // The chunk grows until it reaches 1 MiB; writing it 16 times gives a file of slightly more
    // than 16 MiB without holding it all in memory.
    for (int i = 0; chunk.size() < (1 << 20); i++) chunk += "    - /data/folder/" + std::to_string(i) + "\n";
    out << head;
    size += static_cast<int64_t>(head.size());
    for (int i = 0; i < 16; i++, size += static_cast<int64_t>(chunk.size())) out << chunk;
  }
  // The sanitizers reserve terabytes of address space, so only the plain build runs under the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string limit = "";
#else
  // The shell counts this limit in KiB, so 1048576 means 1 GiB of address space.
  const std::string limit = "ulimit -v 1048576 && ";
#endif
  // The operands after the script become $0 and $1, so the paths need no quoting inside it. With
  // exec the binary replaces the shell, and the exit code is its own.
  auto r = RunProcess({"/bin/sh", "-c", limit + "exec \"$0\" \"$1\"", kBin, path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "read " + path + ": the file has " + std::to_string(size) +
                       " bytes; a configuration may have at most 1048576 (1 MiB)\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace quillon::cmd
