/*
 * Checks the JSON encoders by comparing whole output strings, and the decoders through readRequest
 * and readScanOptions. The encoder tests pin key order, omitted members, escapes and number forms,
 * down to the final newline. The decoder tests go from round trips over the matching of member
 * names to exact error messages and oversized bodies. Targets are often filled with old values
 * before a read, so that a decoder which leaves something behind is noticed. sampleStat, reply and
 * fullOptions supply shared inputs; no state passes from one test to another.
 */
#include "scanner/cmd/quillon/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillon::cmd {
namespace {

using nlohmann::json;

// Filled by position, in the order in which appendStat writes the members. The st_ino value is
// 2^50, which does not fit in 32 bits.
Stat sampleStat() { return Stat{1614834367, false, 33206, 12, 1125899906842624, 0, "AQID", "", 32}; }

// Starts from an empty string, so the returned text is exactly what the call appended. EXPECT is
// used because ASSERT returns without a value and so does not compile in a function that returns a
// string.
std::string reply(int64_t rc, std::string_view message, const std::vector<UploadItem>& items = {}) {
  std::string out;
  EXPECT_TRUE(writeResponse(out, rc, message, items).ok());
  return out;
}

TEST(WireEncode, ReplyLines) {
  const UploadItem item{"Users\\Public\\a.txt", "D:\\snap\\Users\\Public\\a.txt", "Added", sampleStat()};
  // The whole line is compared, so a change in key order, spacing or the final newline fails here.
  // Each backslash in the paths comes out doubled.
  EXPECT_EQ(reply(ReplyCode::Success, ReplyMessage::Success, {item}),
            R"({"rc":0,"message":"Success","result":[{"server_path":"Users\\Public\\a.txt",)"
            R"("disk_path":"D:\\snap\\Users\\Public\\a.txt","change_type":"Added","stat":{"st_mtime":1614834367,)"
            R"("is_dir":false,"st_mode":33206,"st_size":12,"st_ino":1125899906842624,"st_ino_high":0,)"
            R"("aclsum":"AQID","acl":"","mdattr":32}}]})"
            "\n");
  EXPECT_EQ(reply(ReplyCode::NoChanges, ReplyMessage::NoChanges), "{\"rc\":3,\"message\":\"Changes not ready\"}\n");
  EXPECT_EQ(reply(ReplyCode::EndOfScan, ReplyMessage::EndOfScan), "{\"rc\":1,\"message\":\"No more changes\"}\n");

  // Every member of an item is omitted when empty; the stat record omits nothing.
  EXPECT_EQ(reply(0, "", {UploadItem{}, UploadItem{"", "", "", Stat{}}}),
            R"({"rc":0,"message":"","result":[{},{"stat":{"st_mtime":0,"is_dir":false,"st_mode":0,"st_size":0,)"
            R"("st_ino":0,"st_ino_high":0,"aclsum":"","acl":"","mdattr":0}}]})"
            "\n");

  // The same reply through the record, with extreme integers.
  Stat big{std::numeric_limits<int64_t>::min(),
           true,
           0xFFFFFFFFu,
           std::numeric_limits<int64_t>::max(),
           -1,
           -2,
           "",
           "x",
           0xFFFFFFFFu};
  std::string out;
  // The empty disk path is skipped between two members that are written, which also checks the
  // comma. st_mode and mdattr hold 4294967295 and must not turn negative.
  ASSERT_TRUE(encodeJSON(out, RestOutput{2, "bad", {UploadItem{"p", "", "Deleted", big}}}).ok());
  EXPECT_EQ(out, R"({"rc":2,"message":"bad","result":[{"server_path":"p","change_type":"Deleted","stat":)"
                 R"({"st_mtime":-9223372036854775808,"is_dir":true,"st_mode":4294967295,)"
                 R"("st_size":9223372036854775807,"st_ino":-1,"st_ino_high":-2,"aclsum":"","acl":"x",)"
                 R"("mdattr":4294967295}}]})"
                 "\n");
}

TEST(WireEncode, USNDetailOmitsZeroPosition) {
  // The two positions are omitted independently, hence a case for each of them alone.
  // 18446744073709551615 is the largest unsigned 64-bit value, which a signed conversion would
  // print as -1.
  const struct {
    uint64_t journal;
    int64_t last;
    std::string want;
  } cases[] = {
      {0, 0, R"({"rc":0,"message":"Success"})"},
      {18446744073709551615u, 0, R"({"rc":0,"message":"Success","journal_id":18446744073709551615})"},
      {0, -5, R"({"rc":0,"message":"Success","last_usn":-5})"},
      {7, 9, R"({"rc":0,"message":"Success","journal_id":7,"last_usn":9})"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(writeUSNDetailResponse(out, 0, "Success", c.journal, c.last).ok());
    EXPECT_EQ(out, c.want + "\n");
  }
}

TEST(WireEncode, TextEscapes) {
  // in is a std::string so that one case can hold a NUL byte; that case gives its length of 5
  // because a plain literal would end at the first \x00. In the raw strings of want, backslashes
  // are literal characters of the output.
  const struct {
    std::string in, want;
  } cases[] = {
      {"a&b.txt", R"(a\u0026b.txt)"},
      {"<script>", R"(\u003cscript\u003e)"},
      {"q\"b\\s/", R"(q\"b\\s/)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"\x7f~ ", "\x7f~ "},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                     // an encoded U+FFFD is valid text
      {"a\xffZ", R"(a\ufffdZ)"},                            // a stray byte
      {"\xe2\x82", R"(\ufffd\ufffd)"},                      // a sequence cut short: one per byte
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong form
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // a surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // server_path carries the text through the encoder. An empty input would drop the key, so each
    // case has at least one byte.
    EXPECT_EQ(reply(0, "", {UploadItem{c.in, "", "", std::nullopt}}),
              R"({"rc":0,"message":"","result":[{"server_path":")" + c.want + "\"}]}\n")
        << c.want;
  }
}

TEST(WireEncode, RequestBodies) {
  std::string out;
  // Default options still write every key except journal_full_walk_days, which is left out at 0.
  ASSERT_TRUE(encodeJSON(out, ScanOptions{}).ok());
  EXPECT_EQ(out, R"({"root_paths":[],"fset_dir":"","scan_worker_count":0,"results_threshold":0,"use_usn":false,)"
                 R"("smart_scan":false,"force_scan":false,"ss_age_threshold":0,"skip_acl":false,)"
                 R"("filters":{"exclude_folders":[],"exclude_extensions":"","include_extensions":""},)"
                 R"("db_file_path":"","sqlite_n_conns":0,"walk_type":0,)"
                 R"("usn_params":{"is_refs":false,"journal_id":0,"last_usn":0},"max_go_cpus":0,)"
                 R"("enforce_scan_worker_count":false})"
                 "\n");

  out.clear();
  ASSERT_TRUE(encodeJSON(out, std::vector<InputItem>{}).ok());
  EXPECT_EQ(out, "[]\n");
  out.clear();
  // Stat{} is present and written with zeros, std::nullopt drops the key, and the empty third item
  // becomes {}.
  ASSERT_TRUE(encodeJSON(out, std::vector<InputItem>{{"a", "Update", Stat{}}, {"b", "Delete", std::nullopt}, {}}).ok());
  EXPECT_EQ(out, R"([{"server_path":"a","op_type":"Update","stat":{"st_mtime":0,"is_dir":false,"st_mode":0,)"
                 R"("st_size":0,"st_ino":0,"st_ino_high":0,"aclsum":"","acl":"","mdattr":0}},)"
                 R"({"server_path":"b","op_type":"Delete"},{}])"
                 "\n");

  out.clear();
  ASSERT_TRUE(encodeJSON(out, RegisterInput{51234}).ok());
  EXPECT_EQ(out, "{\"port\":51234}\n");
}

TEST(WireEncode, TelemetryMapInByteOrderOfKeys) {
  StatsMap stats;
  // b goes in before B and a, so the expected order comes from the map and not from insertion.
  // Upper case sorts first: B is 0x42, F is 0x46, a is 0x61.
  stats["b"] = 1;
  stats["B"] = -2;
  stats["a"] = 18446744073709551615u;
  stats["\xc3\xa9"] = "x<y";
  stats["FileExtension"] = json::object({{"txt", 3}, {"TXT", 1}, {"", 2}});
  // Values on both sides of the switch to exponents: 1e21 and 1e-7 use it, 0.000001 does not.
  // 100.0 loses its fraction and is written as 100.
  stats["floats"] = json::array({1.5, 100.0, 1e21, 1e-7, 0.000001, -0.0, 123456789.125, 1e300});
  stats["misc"] = json::array({nullptr, true, false, json::array(), json::object()});
  // The text already in the string has to survive, which shows that the writer appends.
  std::string out = "prefix:";
  ASSERT_TRUE(writeTelemetryResponse(out, 0, "Success", stats).ok());
  // The non-ASCII key sorts last by bytes and stays UTF-8.
  EXPECT_EQ(out,
            "prefix:"
            R"({"rc":0,"message":"Success","result":{"B":-2,"FileExtension":{"":2,"TXT":1,"txt":3},)"
            R"("a":18446744073709551615,"b":1,)"
            R"("floats":[1.5,100,1e+21,1e-7,0.000001,-0,123456789.125,1e+300],)"
            R"("misc":[null,true,false,[],{}],")"
            "\xc3\xa9"
            R"(":"x\u003cy"}})"
            "\n");

  out.clear();
  ASSERT_TRUE(writeTelemetryResponse(out, 2, "ScanID Invalid", {}).ok());
  EXPECT_EQ(out, "{\"rc\":2,\"message\":\"ScanID Invalid\"}\n");
}

TEST(WireEncode, UnencodableStatisticsFailAndLeaveTheBodyAlone) {
  json deep = 1;
  // 600 nested arrays go past the encoder's limit of 512. The map itself has depth 1, so the 512th
  // array, at depth 513, is the one refused.
  for (int i = 0; i < 600; ++i) deep = json::array({std::move(deep)});
  // One case for each way to fail: a NaN directly in the map, an infinity inside a list, a binary
  // value and the nesting.
  const StatsMap cases[] = {
      {{"rate", std::nan("")}},
      {{"rate", json::array({std::numeric_limits<double>::infinity()})}},
      {{"blob", json::binary({1, 2})}},
      {{"deep", deep}},
  };
  for (const auto& stats : cases) {
    std::string out = "keep";
    auto err = writeTelemetryResponse(out, 0, "Success", stats);
    EXPECT_FALSE(err.ok());
    // rc, message and part of the result were already appended when the error came up; all of that
    // has to be gone.
    EXPECT_EQ(out, "keep");
  }
}

// Gives members values that differ from the defaults, so that one lost in a round trip or left
// over from an earlier read shows up. JournalFullWalkDays keeps its default and is absent from the
// encoded body.
ScanOptions fullOptions() {
  ScanOptions o;
  o.RootPaths = {"C:\\Users", "C:\\Data & <Stuff>"};
  o.FSetDir = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";
  o.ScanWorkerCount = 4;
  o.ResultsThreshold = 1000;
  o.UseUSN = true;
  o.SmartScan = true;
  o.ForceScan = true;
  o.SSAgeThreshold = -7;
  o.SkipACL = true;
  // U+2028, the line feed and the & and <> above are written as escapes, so the round trip also
  // runs the decoder's unescaping.
  o.Filters = {{"C:\\Windows", "\xe2\x80\xa8"}, "*.tmp;*.bak", "*.doc\n"};
  o.DBFilePath = "C:\\db\\smap.db";
  o.SqliteNConn = 8;
  o.WalkType = 1;
  o.USNWalkParams = {true, 18446744073709551615u, std::numeric_limits<int64_t>::min()};
  o.MaxGoCPUs = 2;
  o.EnforceScanWC = true;
  return o;
}

TEST(WireDecode, RoundTripsEveryRecord) {
  std::string body;
  ASSERT_TRUE(encodeJSON(body, fullOptions()).ok());
  ScanOptions opts;
  ASSERT_TRUE(readRequest(body, opts).ok());
  EXPECT_EQ(opts, fullOptions());

  const std::vector<InputItem> inputs = {{"a\\b", "Update", sampleStat()}, {"c", "Delete", std::nullopt}, {}};
  // Needed before each reuse: encodeJSON appends and readRequest takes the first value only, so
  // the earlier body would be decoded again.
  body.clear();
  ASSERT_TRUE(encodeJSON(body, inputs).ok());
  std::vector<InputItem> gotInputs;
  ASSERT_TRUE(readRequest(body, gotInputs).ok());
  EXPECT_EQ(gotInputs, inputs);

  // The second item leaves out three members, which have to come back as empty text and an absent
  // stat.
  const RestOutput rest{0, "Success", {{"p&q", "D:\\p&q", "Modified", sampleStat()}, {"r", "", "", std::nullopt}}};
  body.clear();
  ASSERT_TRUE(encodeJSON(body, rest).ok());
  RestOutput gotRest;
  ASSERT_TRUE(readRequest(body, gotRest).ok());
  EXPECT_EQ(gotRest, rest);

  StatOutput stats{0, "Success", {}};
  // 3 is stored as a signed integer here and comes back unsigned. The comparison below still
  // holds, because nlohmann::json compares numbers by value across their types.
  stats.Result["FileAdded"] = 3;
  stats.Result["FileDistribution"] = json::object({{"0-1KB", 2}, {">16MB", 0}});
  stats.Result["Mixed"] = json::array({-1, 1.25, "t", nullptr, false, json::object({{"k", json::array()}})});
  body.clear();
  ASSERT_TRUE(encodeJSON(body, stats).ok());
  StatOutput gotStats;
  ASSERT_TRUE(readRequest(body, gotStats).ok());
  EXPECT_EQ(gotStats, stats);

  USNDetailOutput usn{0, "Success", 18446744073709551615u, -3};
  body.clear();
  ASSERT_TRUE(encodeJSON(body, usn).ok());
  USNDetailOutput gotUsn;
  ASSERT_TRUE(readRequest(body, gotUsn).ok());
  EXPECT_EQ(gotUsn, usn);

  RegisterInput reg;
  ASSERT_TRUE(readRequest("{\"port\":51234}\n", reg).ok());
  EXPECT_EQ(reg.Port, 51234);
}

TEST(WireDecode, MemberMatching) {
  ScanOptions o;
  // Exact keys first, then any letter case; a name that differs by more than case is someone else's.
  ASSERT_TRUE(readRequest(R"({"Root_Paths":["a"],"rootpaths":["x"],"FSET_DIR":"d","Filters":)"
                          R"({"EXCLUDE_FOLDERS":["e"]},"unknown":{"deep":[1,{"x":[null]}]},"skip_acl":true})",
                          o)
                  .ok());
  // rootpaths lacks the underscore and is ignored, so its x must not replace a. The unknown member
  // holds nested lists and a null that have to be skipped as a whole.
  EXPECT_EQ(o.RootPaths, std::vector<std::string>{"a"});
  EXPECT_EQ(o.FSetDir, "d");
  EXPECT_EQ(o.Filters.ExcludeFolders, std::vector<std::string>{"e"});
  EXPECT_TRUE(o.SkipACL);

  // Two members for one field: the later one wins, whichever way it is spelt.
  ASSERT_TRUE(readRequest(R"({"fset_dir":"a","FSet_Dir":"b","root_paths":["x"],"ROOT_PATHS":null})", o).ok());
  EXPECT_EQ(o.FSetDir, "b");
  // The later ROOT_PATHS is null, and that empties the list set just before it.
  EXPECT_TRUE(o.RootPaths.empty());

  // Null and missing members leave zero values; the decoder starts from an empty record.
  o = fullOptions();
  ASSERT_TRUE(readRequest(R"({"root_paths":null,"filters":null,"usn_params":null,"scan_worker_count":null,)"
                          R"("use_usn":null,"fset_dir":null})",
                          o)
                  .ok());
  // o held the full options before the read, so equality shows that null members are reset and not
  // just skipped.
  EXPECT_EQ(o, ScanOptions{});
  ASSERT_TRUE(readRequest("null", o).ok());
  EXPECT_EQ(o, ScanOptions{});

  // A null stat stays absent; an empty one is present with zero values.
  std::vector<InputItem> items;
  // The null element still counts, so there are three items, the last with nothing set.
  ASSERT_TRUE(readRequest(R"([{"server_path":"a","OP_TYPE":"Update","stat":null},{"stat":{}},null])", items).ok());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].OpType, "Update");
  EXPECT_FALSE(items[0].Stat.has_value());
  // An absent stat would not compare equal to Stat{}, so this checks presence too.
  EXPECT_EQ(items[1].Stat, Stat{});
  EXPECT_EQ(items[2], InputItem{});

  for (const char* body : {"[]", "null", " [ ]\n", "null {"}) {
    items = {InputItem{"x", "", std::nullopt}};
    ASSERT_TRUE(readRequest(body, items).ok()) << body;
    EXPECT_TRUE(items.empty()) << body;
  }
}

TEST(WireDecode, OnlyTheFirstValueIsRead) {
  RegisterInput reg;
  // Another object, a byte that is not UTF-8 and a stray bracket after the value go unnoticed, as
  // reading ends with the closing brace.
  for (const char* body : {"{\"port\":7}{\"port\":8}", "{\"port\":7}\n garbage \xff", "{\"port\":7}]"}) {
    ASSERT_TRUE(readRequest(body, reg).ok()) << body;
    EXPECT_EQ(reg.Port, 7);
  }
}

TEST(WireDecode, AByteOrderMarkBeforeTheValueIsSkipped) {
  RegisterInput reg;
  ASSERT_TRUE(readRequest("\xef\xbb\xbf{\"port\":7}", reg).ok());
  EXPECT_EQ(reg.Port, 7);
  // Only a whole mark, and only at the very start.
  for (const char* body : {"\xef\xbb{\"port\":7}", " \xef\xbb\xbf{\"port\":7}", "\xef\xbb\xbf"}) {
    // In order: a mark with its last byte missing, a space before the mark, and a mark with no
    // value after it.
    EXPECT_FALSE(readRequest(body, reg).ok()) << body;
  }
}

TEST(WireDecode, StatisticsKeepTheFormOfTheirNumbers) {
  // An integer written without a sign is unsigned, one with a sign (even -0) signed; any number with a
  // fraction or an exponent is a float.
  StatOutput s;
  ASSERT_TRUE(
      readRequest(R"({"result":{"u":5,"n":-5,"max":18446744073709551615,"f":-0.0,"tiny":1e-400,"e":1E2}})", s).ok());
  // r refers to the member itself, so it shows the new contents after each later readRequest into
  // s.
  auto& r = s.Result;
  EXPECT_TRUE(r["u"].is_number_unsigned());
  EXPECT_TRUE(r["n"].is_number_integer() && !r["n"].is_number_unsigned());
  EXPECT_EQ(r["max"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(r["f"].is_number_float());
  // -0.0 equals 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(r["f"].get<double>()));
  ASSERT_TRUE(r["tiny"].is_number_float());
  // 1e-400 is too small for a double and is read as 0, without an error.
  EXPECT_EQ(r["tiny"].get<double>(), 0.0);
  ASSERT_TRUE(r["e"].is_number_float());
  EXPECT_EQ(r["e"].get<double>(), 100.0);

  // The second body puts a space and a line feed before -0, so the sign has to be found after
  // white space too.
  for (const char* body : {R"({"result":{"z":-0,"u":0}})", "{\"result\":{\"u\":0,\"z\": \n-0}}"}) {
    ASSERT_TRUE(readRequest(body, s).ok()) << body;
    EXPECT_TRUE(r["z"].is_number_integer() && !r["z"].is_number_unsigned()) << body;
    EXPECT_EQ(r["z"].get<int64_t>(), 0);
    EXPECT_TRUE(r["u"].is_number_unsigned()) << body;
  }
  ASSERT_TRUE(readRequest(R"({"result":{"l":[-0,0]}})", s).ok());
  EXPECT_TRUE(r["l"][0].is_number_integer() && !r["l"][0].is_number_unsigned());
  EXPECT_TRUE(r["l"][1].is_number_unsigned());

  // An integer too wide for 64 bits is a float too.
  ASSERT_TRUE(readRequest(R"({"result":{"wide":18446744073709551616,"negwide":-9223372036854775809}})", s).ok());
  ASSERT_TRUE(r["wide"].is_number_float());
  // 18446744073709551616 is 2^64, one above the unsigned limit, and a double holds it exactly. The
  // negative number lies one below -2^63 and is rounded to it, as is the literal it is compared
  // with.
  EXPECT_EQ(r["wide"].get<double>(), 18446744073709551616.0);
  ASSERT_TRUE(r["negwide"].is_number_float());
  EXPECT_EQ(r["negwide"].get<double>(), -9223372036854775809.0);
}

TEST(WireDecode, WrongTypesAndRangesNameTheMember) {
  // Paths in the messages join members with dots and give list positions in brackets; an error in
  // the top value names the JSON body instead. 1e3 and 2.0 are refused although they are whole
  // numbers, and Scan_Worker_Count is reported under its lower-case name.
  const struct {
    std::string body, error;
  } scanCases[] = {
      {R"({"root_paths":"C:\\"})", R"(member "root_paths": expected a list, got text)"},
      {R"({"root_paths":["a",1]})", R"(member "root_paths[1]": expected text, got a number)"},
      {R"({"filters":{"exclude_folders":[true]}})",
       R"(member "filters.exclude_folders[0]": expected text, got a boolean)"},
      {R"({"filters":"x"})", R"(member "filters": expected an object, got text)"},
      {R"({"use_usn":1})", R"(member "use_usn": expected a boolean, got a number)"},
      {R"({"scan_worker_count":"4"})", R"(member "scan_worker_count": expected a signed 64-bit integer, got text)"},
      {R"({"scan_worker_count":{}})", R"(member "scan_worker_count": expected a signed 64-bit integer, got an object)"},
      {R"({"scan_worker_count":1.5})", R"(member "scan_worker_count": number 1.5 is not an integer)"},
      {R"({"scan_worker_count":1e3})", R"(member "scan_worker_count": number 1e3 is not an integer)"},
      {R"({"Scan_Worker_Count":2.0})", R"(member "scan_worker_count": number 2.0 is not an integer)"},
      {R"({"ss_age_threshold":9223372036854775808})",
       R"(member "ss_age_threshold": number 9223372036854775808 is out of range for a signed 64-bit integer)"},
      {R"({"ss_age_threshold":-9223372036854775809})",
       R"(member "ss_age_threshold": number -9223372036854775809 is out of range for a signed 64-bit integer)"},
      {R"({"usn_params":{"journal_id":-1}})",
       R"(member "usn_params.journal_id": number -1 is out of range for an unsigned 64-bit integer)"},
      {R"({"usn_params":{"journal_id":18446744073709551616}})",
       R"(member "usn_params.journal_id": number 18446744073709551616 is out of range for an unsigned 64-bit integer)"},
      // "-0" is a negative integer to the decoder, however small.
      {R"({"usn_params":{"journal_id":-0}})",
       R"(member "usn_params.journal_id": number 0 is out of range for an unsigned 64-bit integer)"},
      {"[]", "JSON body: expected an object, got a list"},
      {"\"x\"", "JSON body: expected an object, got text"},
  };
  for (const auto& c : scanCases) {
    ScanOptions o;
    auto err = readRequest(c.body, o);
    ASSERT_FALSE(err.ok()) << c.body;
    EXPECT_EQ(err.kind(), base::ErrorKind::kInvalid);
    EXPECT_EQ(err.message(), c.error) << c.body;
  }

  const struct {
    std::string body, error;
  } listCases[] = {
      {R"([{"stat":{"st_mode":4294967296}}])",
       R"(member "[0].stat.st_mode": number 4294967296 is out of range for an unsigned 32-bit integer)"},
      {R"([{},{"stat":{"mdattr":-1}}])",
       R"(member "[1].stat.mdattr": number -1 is out of range for an unsigned 32-bit integer)"},
      {R"([{"stat":{"st_mode":0,"mdattr":-0}}])",
       R"(member "[0].stat.mdattr": number 0 is out of range for an unsigned 32-bit integer)"},
      {R"([{"stat":[]}])", R"(member "[0].stat": expected an object, got a list)"},
      {R"([{"op_type":7}])", R"(member "[0].op_type": expected text, got a number)"},
      {"[1]", R"(member "[0]": expected an object, got a number)"},
      {"{}", "JSON body: expected a list, got an object"},
  };
  for (const auto& c : listCases) {
    std::vector<InputItem> items;
    auto err = readRequest(c.body, items);
    ASSERT_FALSE(err.ok()) << c.body;
    EXPECT_EQ(err.message(), c.error) << c.body;
    // In the second case the first element was fine, yet nothing of the list is kept.
    EXPECT_TRUE(items.empty()) << c.body;
  }

  // Limits themselves are fine, and so is "-0" in a signed member.
  ScanOptions o;
  // Both ends of the signed range and the top of the unsigned one are accepted, each one step from
  // a number refused above.
  ASSERT_TRUE(readRequest(R"({"ss_age_threshold":-9223372036854775808,"max_go_cpus":9223372036854775807,)"
                          R"("usn_params":{"journal_id":18446744073709551615,"last_usn":-0},"walk_type":-0})",
                          o)
                  .ok());
  EXPECT_EQ(o.SSAgeThreshold, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(o.MaxGoCPUs, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(o.USNWalkParams.JournalID, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(o.USNWalkParams.LastUSN, 0);
}

TEST(WireDecode, MalformedAndHostileBodiesFailCleanly) {
  const std::string longText(1 << 20, 'a');
  // A number of 100,001 digits; the limit on the message length below shows that it is not quoted
  // in full.
  const std::string hugeNumber = "1" + std::string(100000, '0');
  std::string manyElements = "{\"root_paths\":[\"\"";
  // The first element is already there, so the list has 1,000,001 empty texts.
  for (int i = 0; i < 1'000'000; ++i) manyElements += ",\"\"";
  manyElements += "]}";
  const std::string bodies[] = {
      "",
      "   ",
      "not json",
      "{",
      R"({"fset_dir":"a)",
      R"({"fset_dir":")" + longText + "\x01\"}",  // a control character after a long text
      "{\"fset_dir\":\"\xff\"}",                  // invalid UTF-8 inside text
      "{\"fset_dir\":\"\xed\xa0\x80\"}",          // an encoded surrogate
      R"({"fset_dir":"\ud800"})",                 // a lone surrogate escape
      R"({"fset_dir":"a",})",
      R"({"scan_worker_count":)" + hugeNumber + "}",                          // a huge integer in an integer member
      R"({"unknown":1e99999})",                                               // overflows a double
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",  // deep nesting, even unwanted
      "{\"x\":" + std::string(512, '[') + std::string(512, ']') + "}",        // one level too deep
      R"({"usn_params":{"x":)" + std::string(511, '{') + std::string(511, '}') + "}}",
      std::string(1 << 20, '{'),
      manyElements,  // more elements than any batch
  };
  for (const auto& body : bodies) {
    ScanOptions o;
    // The old value has to vanish even when the read fails before reaching any member.
    o.FSetDir = "stale";
    auto err = readRequest(body, o);
    ASSERT_FALSE(err.ok()) << body.substr(0, 60);
    EXPECT_EQ(err.kind(), base::ErrorKind::kInvalid);
    EXPECT_FALSE(err.message().empty());
    EXPECT_LT(err.message().size(), 400u) << err.message().substr(0, 400);
    EXPECT_EQ(o, ScanOptions{}) << body.substr(0, 60);
  }

  // A request that came without a body (a multipart one, say) reaches the decoder as a view of no memory at
  // all; under the sanitizers this also shows that nothing copies from its null pointer.
  std::vector<InputItem> items;
  EXPECT_EQ(readRequest(std::string_view(), items).kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(readScanOptions(std::string_view()).Err.kind(), base::ErrorKind::kInvalid);

  // Nesting that stays within bounds in an unknown member is skipped.
  ScanOptions o;
  // 401 levels with the body's own object; fset_dir behind it shows that reading goes on after the
  // skipped member.
  ASSERT_TRUE(readRequest("{\"x\":" + std::string(400, '[') + std::string(400, ']') + ",\"fset_dir\":\"d\"}", o).ok());
  EXPECT_EQ(o.FSetDir, "d");
  // 512 levels, the body's own included, are within bounds.
  ASSERT_TRUE(readRequest("{\"x\":" + std::string(511, '[') + std::string(511, ']') + ",\"fset_dir\":\"e\"}", o).ok());
  EXPECT_EQ(o.FSetDir, "e");
  StatOutput stats;
  // 510 lists plus the body and the result object make 512 levels, this time in a member that is
  // kept.
  ASSERT_TRUE(readRequest(R"({"result":{"x":)" + std::string(510, '[') + std::string(510, ']') + "}}", stats).ok());
  EXPECT_TRUE(stats.Result["x"].is_array());
}

TEST(WireDecode, StartOptionsAsFarAsTheyWereRead) {
  // results_threshold is the member that fails. What stands before it has to be kept, and
  // db_file_path after it must not show up in the options.
  const std::string body = R"({"root_paths":["a","b"],"fset_dir":"d","scan_worker_count":-1,"results_threshold":)"
                           R"("ten","db_file_path":"x.db"})";
  ScanOptionsRead r = readScanOptions(body);
  EXPECT_EQ(r.Err.message(), "member \"results_threshold\": expected a signed 64-bit integer, got text");
  ScanOptions want;
  want.RootPaths = {"a", "b"};
  want.FSetDir = "d";
  want.ScanWorkerCount = -1;
  EXPECT_EQ(r.Options, want);
  // readRequest still leaves nothing of a body it refuses.
  ScanOptions o;
  EXPECT_FALSE(readRequest(body, o).ok());
  EXPECT_EQ(o, ScanOptions{});

  r = readScanOptions(R"({"fset_dir":"d","results_threshold":3})");
  ASSERT_TRUE(r.Err.ok());
  EXPECT_EQ(r.Options.FSetDir, "d");
  EXPECT_EQ(r.Options.ResultsThreshold, 3);
}

}  // namespace
}  // namespace quillon::cmd
