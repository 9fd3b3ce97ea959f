/*
 * Checks how a list of keys and values becomes one line of key=value text, and how loggers stamp
 * such lines with a level and a time and add them to a file. The encoder is driven from a table of
 * inputs and expected strings. The file tests write into a temporary folder and read the file
 * back, with a fixed clock wherever the whole content is compared exactly. The last test covers
 * the free functions, which share one logger set through SetLogger.
 */
#include "logger/level/level.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/tempdir.h"

namespace quillon::level {
namespace {

using namespace std::chrono;

// Folds success and failure into one string, so the table can hold both kinds of result; a refused
// record shows as "ERR:" plus the error message.
std::string encode(std::initializer_list<Value> kv) {
  auto r = EncodeRecord(std::vector<Value>(kv));
  return r.ok() ? *r : "ERR:" + r.error().message();
}

// A type the encoder has no text for. As a value it must not fail the record, so a quoted notice
// takes its place.
struct Empty {};

// Arguments are taken in pairs, and a last key without a value gets (MISSING). Keys lose blanks,
// equals signs, quotes and control characters, so "Journal ID" becomes JournalID, and a key with
// nothing left fails the record. Values keep such characters but are quoted and escaped. A key of
// an unsupported type drops its whole pair, while a null key is an error.
TEST(EncodeRecord, KeysAndValues) {
  const int five = 5;
  const int* nullInt = nullptr;
  // The text null is expected in quotes, which tells it apart from a null pointer, printed bare.
  const std::string nullText = "null";
  // Durations keep a zero unit between two others: 62500ms is 60s + 2.5s and prints 1m2.5s, while
  // 3603s prints 1h0m3s. Doubles move to exponent form when large or tiny: 123456 stays plain,
  // 1234567 does not.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {encode({"quillon", "Exiting scanner process in 2 seconds..."}),
       "quillon=\"Exiting scanner process in 2 seconds...\"\n"},
      {encode({"Count", 5, "RC", 2, "Enforced", false}), "Count=5 RC=2 Enforced=false\n"},
      {encode({"Panic"}), "Panic=(MISSING)\n"},
      {encode({"a", 1, "b"}), "a=1 b=(MISSING)\n"},
      {encode({"Journal ID", 7}), "JournalID=7\n"},
      {encode({"k=\"\x01", "v"}), "k=v\n"},
      {encode({"tb", "line1\nline2\tx"}), "tb=\"line1\\nline2\\tx\"\n"},
      {encode({"q", "say \"hi\" \\ back"}), "q=\"say \\\"hi\\\" \\\\ back\"\n"},
      {encode({"c", "\x01\x1f" "a\r"}), "c=\"\\u0001\\u001fa\\r\"\n"},
      {encode({"eq", "a=b"}), "eq=\"a=b\"\n"},
      {encode({"u", "caf\xC3\xA9"}), "u=caf\xC3\xA9\n"},
      {encode({"bad", "a\xFF" "b"}), "bad=\"a\\ufffdb\"\n"},
      {encode({"repl", "\xEF\xBF\xBD"}), "repl=\"\xEF\xBF\xBD\"\n"},
      {encode({"del", "a\x7f"}), "del=a\x7f\n"},
      {encode({"empty", ""}), "empty=\n"},
      {encode({"t", nullText}), "t=\"null\"\n"},
      {encode({"n", nullptr}), "n=null\n"},
      {encode({"err", base::Error()}), "err=null\n"},
      {encode({"err", base::Error::NotFound("open x: no such file")}), "err=\"open x: no such file\"\n"},
      {encode({"p", &five, "np", nullInt}), "p=5 np=null\n"},
      {encode({"list", std::vector<int>{1, 2}}), "list=\"unsupported value type\"\n"},
      {encode({"rec", Empty{}}), "rec=\"unsupported value type\"\n"},
      {encode({std::vector<int>{1}, "skipped", "k", 1}), "k=1\n"},
      {encode({7, "seven", true, "yes"}), "7=seven true=yes\n"},
      {encode({"d", 2500ms, "d2", 62500ms, "d3", 3603s, "d4", 1500us}), "d=2.5s d2=1m2.5s d3=1h0m3s d4=1.5ms\n"},
      {encode({"f", 2.5, "g", 1e6, "h", 123456.0, "i", 0.00001, "j", 1234567.0}),
       "f=2.5 g=1e+06 h=123456 i=1e-05 j=1.234567e+06\n"},
      {encode({"u64", uint64_t{18446744073709551615ULL}, "neg", int64_t{-3}}), "u64=18446744073709551615 neg=-3\n"},
      {encode({"", "v"}), "ERR:invalid key"},
      {encode({" =\"", "v"}), "ERR:invalid key"},
      {encode({nullptr, "v"}), "ERR:nil key"},
      {encode({}), "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The 123400 microseconds appear as .1234 in the expected lines, because trailing zeros of the
// fraction are dropped.
system_clock::time_point fixedNow() { return sys_days{2021y / March / 4} + 5h + 6min + 7s + 123400us; }

// Binary mode keeps line ends as they are on disk. Tests call this without closing the logger
// first, so a record has to reach the file by the time the log call returns.
std::string readFile(const std::string& p) {
  std::ifstream in(base::Utf8Path(p), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FileLogger, WritesLeveledLinesWithTimestamp) {
  base::TempDir dir;
  const std::string path = dir.sub("logs/nested/scan.log");
  FileLogger logger;
  logger.SetLogfile(path).SetClock(&fixedNow);
  EXPECT_EQ(logger.GetFileName(), path);
  EXPECT_FALSE(std::filesystem::exists(base::Utf8Path(path))) << "opened on the first record, not before";
  logger.Info("scanner-restsrv", "Allowed CPUs", "Previous", 8, "Current", 2);
  logger.Error("Panic");
  logger.Warn("scan", "x");
  logger.Debug("scan", "y");
  // Log adds no level field, so its line starts with ts, and it returns the outcome to the caller.
  ASSERT_TRUE(logger.Log("msg", "plain").ok());
  EXPECT_EQ(readFile(path),
            "level=info ts=2021-03-04T05:06:07.1234Z scanner-restsrv=\"Allowed CPUs\" Previous=8 Current=2\n"
            "level=error ts=2021-03-04T05:06:07.1234Z Panic=(MISSING)\n"
            "level=warn ts=2021-03-04T05:06:07.1234Z scan=x\n"
            "level=debug ts=2021-03-04T05:06:07.1234Z scan=y\n"
            "ts=2021-03-04T05:06:07.1234Z msg=plain\n");
}

TEST(FileLogger, FailedRecordLeavesAnErrorInLogWarning) {
  base::TempDir dir;
  const std::string path = dir.sub("scan.log");
  FileLogger logger;
  logger.SetLogfile(path).SetClock(&fixedNow);
  // The record itself is lost: a warn line with the reason takes its place, even though the call
  // asked for info.
  logger.Info("", "no key");
  // Stripping the equals sign leaves an empty key, so this fails like the call above, but here the
  // caller gets the error as well as the line in the file.
  base::Error err = logger.Log("=", "v");
  EXPECT_EQ(err.message(), "invalid key");
  EXPECT_EQ(readFile(path),
            "level=warn ts=2021-03-04T05:06:07.1234Z msg=\"Error in log\" error=\"invalid key\"\n"
            "level=warn ts=2021-03-04T05:06:07.1234Z msg=\"Error in log\" error=\"invalid key\"\n");
}

TEST(FileLogger, RealClockTimestampIsRFC3339UTC) {
  base::TempDir dir;
  FileLogger logger;
  logger.SetLogfile(dir.sub("a.log"));
  logger.Info("quillon", "Exiting scanner process in 2 seconds...");
  const std::string line = readFile(dir.sub("a.log"));
  // The fraction is optional in the pattern, since a time that falls on a whole second has no
  // digits left to print.
  EXPECT_TRUE(std::regex_match(
      line, std::regex("level=info ts=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?Z "
                       "quillon=\"Exiting scanner process in 2 seconds...\"\n")))
      << line;
}

TEST(FileLogger, ConcurrentCallersNeverInterleave) {
  base::TempDir dir;
  const std::string path = dir.sub("c.log");
  auto logger = std::make_shared<FileLogger>();
  logger->SetLogfile(path);
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> ts;
  const std::string payload(300, 'x');
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) logger->Info("scan", "line", "thread", t, "i", i, "p", payload);
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(readFile(path));
  std::string line;
  int count = 0;
  // The whole line must match, so a record cut short or mixed with another one fails here; the
  // count below catches lost records, with 8 * 500 = 4000 expected.
  const std::regex shape("level=info ts=\\S+ scan=line thread=\\d+ i=\\d+ p=x{300}");
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line.substr(0, 120);
    count++;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(PackageLogger, DiscardsUntilSetLoggerThenForwards) {
  base::TempDir dir;
  const std::string path = dir.sub("pkg.log");
  auto logger = std::make_shared<FileLogger>();
  logger->SetLogfile(path).SetClock(&fixedNow);
  Info("quillon", "before");
  EXPECT_FALSE(std::filesystem::exists(base::Utf8Path(path)));
  SetLogger(logger);
  Info("quillon", "after", "n", 1);
  Warn("quillon", "w");
  Error("quillon", "e");
  Debug("quillon", "d");
  // The logger is shared by the whole process, so this both tests the return to discarding and
  // keeps later tests from writing to this one's file.
  SetLogger(nullptr);
  Info("quillon", "discarded again");
  EXPECT_EQ(readFile(path),
            "level=info ts=2021-03-04T05:06:07.1234Z quillon=after n=1\n"
            "level=warn ts=2021-03-04T05:06:07.1234Z quillon=w\n"
            "level=error ts=2021-03-04T05:06:07.1234Z quillon=e\n"
            "level=debug ts=2021-03-04T05:06:07.1234Z quillon=d\n");
}

}  // namespace
}  // namespace quillon::level
