// The decoder's two readers held against each other: the SAX reader defines the rules, and the simdjson
// reader, which takes every well-formed body it can, must never take a body the SAX reader refuses nor read
// one differently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scanner/cmd/quillon/wire.h"
#include "scanner/cmd/quillon/wire_decode_internal.h"
#include "scanner/cmd/quillon/wire_testutil.h"

namespace quillon::cmd {
namespace {

using nlohmann::json;

using wiretest::same;
using wiretest::sameJSON;

std::vector<std::string> words(std::string_view s, char sep = ' ') {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    const size_t end = std::min(s.find(sep, at), s.size());
    out.emplace_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Builds bodies near the records' shapes: mostly members of the right type, with values at and beyond the
// edges of each type, wrong types, unknown and case-changed and repeated members, odd text escapes, and
// byte-level damage.
class BodyGen {
 public:
  explicit BodyGen(uint64_t seed) : rng_(seed) {}

  // A body for one of the record types, chosen at random.
  std::string body() {
    std::string b;
    switch (pick(7)) {
      case 0: b = scanOptions(); break;
      case 1:
      case 2: b = list([this] { return inputItem(); }); break;
      case 3:
      case 4: b = restOutput(); break;
      case 5: b = statOutput(); break;
      default: b = usnOrRegister(); break;
    }
    if (chance(30)) damage(b);
    return b;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <size_t N>
  const char* oneOf(const char* const (&v)[N]) {
    return v[pick(N)];
  }

  std::string integer() {
    // At the edges of the members' ranges and just beyond them; not integers, some beyond a double's range;
    // not JSON.
    static const std::vector<std::string> edges = words(
        "0 -0 1 -1 33206 4294967295 4294967296 9223372036854775807 9223372036854775808 -9223372036854775808 "
        "-9223372036854775809 18446744073709551615 18446744073709551616 123456789012345678901234567890 "
        "1.0 1e3 -0.0 2.5 1E2 1e-400 1e400 -1e-7 01 1. - +1");
    if (chance(50)) return std::to_string(static_cast<int64_t>(rng_()) >> pick(64));
    return edges[pick(edges.size())];
  }

  std::string text() {
    // Escapes of every kind, UTF-8 of two, three and four bytes, text that the encoder escapes.
    static const std::vector<std::string> good = words(
        "a|C:\\\\Users|\\n|\\t|\\\"|\\/|\\u00e9|\\u00E9|\\ud83d\\ude00|\\u0000|\xc3\xa9|\xe6\x96\x87|"
        "\xf0\x9f\x98\x80| & <>|\\u2028|\x7f",
        '|');
    // A lone or reversed surrogate, a bad escape, a raw control character, invalid UTF-8.
    static const std::vector<std::string> bad =
        words("\\ud800|\\udc00|\\ud800\\u0041|\\x|\\u12|\x01|\xff|\xed\xa0\x80|\xc0\xaf", '|');
    std::string s = "\"";
    for (size_t i = 0, n = pick(4); i < n; ++i) {
      const auto& from = chance(96) ? good : bad;
      s += from[pick(from.size())];
    }
    return s + "\"";
  }

  // Any JSON value, for unknown members, wrong types and the statistics map.
  std::string any(int depth) {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return chance(50) ? "null" : (chance(50) ? "true" : "false");
      case 1:
      case 2: return integer();
      case 3: return text();
      case 4: return chance(50) ? "[]" : "{}";
      case 5: {
        std::string s = "[";
        for (size_t i = 0, n = pick(4); i < n; ++i) s += (i ? "," : "") + any(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (size_t i = 0, n = pick(4); i < n; ++i) {
          static const char* const keys[] = {"k", "K", "", "FileAdded", "\\u006b", "x y"};
          s += (i ? ",\"" : "\"") + std::string(oneOf(keys)) + "\":" + any(depth + 1);
        }
        return s + "}";
      }
    }
  }

  // One member: usually the right key with a value of the right type, sometimes in other letter case, once
  // more, with a null, or with any value.
  std::string member(const char* key, const std::string& value) {
    std::string k = key;
    if (chance(10)) {
      for (char& c : k) {
        if (c >= 'a' && c <= 'z' && chance(50)) c = static_cast<char>(c - 'a' + 'A');
      }
    }
    std::string v = chance(8) ? "null" : chance(8) ? any(2) : value;
    std::string m = "\"" + k + "\":" + v;
    if (chance(5)) m += ",\"" + k + "\":" + any(2);
    if (chance(10)) m += ",\"unknown_" + std::to_string(pick(3)) + "\":" + any(1);
    return m;
  }

  template <typename Members>
  std::string object(Members members) {
    std::vector<std::string> ms = members();
    std::shuffle(ms.begin(), ms.end(), rng_);
    std::string s = "{";
    for (size_t i = 0; i < ms.size(); ++i) {
      if (chance(85)) s += (s.size() > 1 ? "," : "") + ms[i];
    }
    return s + "}";
  }

  template <typename Element>
  std::string list(Element element) {
    std::string s = "[";
    for (size_t i = 0, n = pick(4); i < n; ++i) s += (i ? "," : "") + (chance(5) ? std::string("null") : element());
    return s + "]";
  }

  std::string boolean() { return chance(50) ? "true" : "false"; }

  std::string stat() {
    return object([this] {
      return std::vector<std::string>{
          member("st_mtime", integer()), member("is_dir", boolean()), member("st_mode", integer()),
          member("st_size", integer()),  member("st_ino", integer()), member("st_ino_high", integer()),
          member("aclsum", text()),      member("acl", text()),       member("mdattr", integer())};
    });
  }

  std::string inputItem() {
    return object([this] {
      return std::vector<std::string>{member("server_path", text()), member("op_type", text()),
                                      member("stat", chance(20) ? "null" : stat())};
    });
  }

  std::string uploadItem() {
    return object([this] {
      return std::vector<std::string>{member("server_path", text()), member("disk_path", text()),
                                      member("change_type", text()), member("stat", chance(20) ? "null" : stat())};
    });
  }

  std::string restOutput() {
    return object([this] {
      return std::vector<std::string>{member("rc", integer()), member("message", text()),
                                      member("result", list([this] { return uploadItem(); }))};
    });
  }

  std::string statOutput() {
    return object([this] {
      return std::vector<std::string>{member("rc", integer()), member("message", text()), member("result", any(0))};
    });
  }

  std::string scanOptions() {
    return object([this] {
      auto texts = [this] { return list([this] { return text(); }); };
      return std::vector<std::string>{member("root_paths", texts()),
                                      member("fset_dir", text()),
                                      member("scan_worker_count", integer()),
                                      member("use_usn", boolean()),
                                      member("filters", object([&] {
                                               return std::vector<std::string>{member("exclude_folders", texts()),
                                                                               member("exclude_extensions", text())};
                                             })),
                                      member("usn_params", object([this] {
                                               return std::vector<std::string>{member("is_refs", boolean()),
                                                                               member("journal_id", integer()),
                                                                               member("last_usn", integer())};
                                             })),
                                      member("max_go_cpus", integer())};
    });
  }

  std::string usnOrRegister() {
    return object([this] {
      return std::vector<std::string>{member("rc", integer()), member("journal_id", integer()),
                                      member("last_usn", integer()), member("port", integer())};
    });
  }

  // Byte-level damage, and the odd things that may surround a well-formed value.
  void damage(std::string& b) {
    static const char* const bytes[] = {"{", "}", "[", "]", ",", ":",    "\"",   "\\",          "-",
                                        "0", " ", "e", ".", "n", "\xff", "\x01", "\xef\xbb\xbf"};
    const size_t at = pick(b.size() + 1);
    switch (pick(6)) {
      case 0:
        if (at < b.size()) b.erase(at, 1);
        break;
      case 1: b.insert(at, oneOf(bytes)); break;
      case 2: b.resize(at); break;
      case 3: b += oneOf(bytes); break;
      case 4: b.insert(0, "\xef\xbb\xbf"); break;
      default: b += chance(50) ? "\n" : " {} \xff"; break;
    }
  }

  std::mt19937_64 rng_;
};

// The public decoder gives what the SAX reader gives: the same record and the same error text.
template <typename T>
void checkAgainstSax(const std::string& body, int& simdTook) {
  T sax;
  const base::Error saxErr = wireinternal::readSaxOnly(body, sax);
  T pub;
  const base::Error pubErr = readRequest(body, pub);
  EXPECT_EQ(pubErr.message(), saxErr.message()) << body;
  EXPECT_TRUE(same(pub, sax)) << body;

  T simd;
  if (wireinternal::readSimdOnly(body, simd)) {
    ++simdTook;
    EXPECT_TRUE(saxErr.ok()) << "simdjson took a body the rules refuse (" << saxErr.message() << "): " << body;
    EXPECT_TRUE(same(simd, sax)) << "simdjson read differently: " << body;
  }
}

TEST(WireDecodeReaders, SimdjsonReadsGeneratedBodiesAsTheRulesDo) {
  BodyGen gen(20240613);
  int simdTook = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string body = gen.body();
    checkAgainstSax<ScanOptions>(body, simdTook);
    checkAgainstSax<std::vector<InputItem>>(body, simdTook);
    checkAgainstSax<RegisterInput>(body, simdTook);
    checkAgainstSax<RestOutput>(body, simdTook);
    checkAgainstSax<StatOutput>(body, simdTook);
    checkAgainstSax<USNDetailOutput>(body, simdTook);
    if (HasFailure()) break;
  }
  // The generator must reach the simdjson reader, or the comparison says nothing.
  EXPECT_GT(simdTook, 1000);
}

TEST(WireDecodeReaders, SimdjsonTakesWhatTheEncoderWrites) {
  // Bodies as peers write them go the fast way; were they handed over, decoding would cost several times
  // as much without any test failing.
  Stat st{1614834367, false, 33206, 12, 1125899906842624, -1, "AQID", "", 32};
  std::string body;
  // A deleted entry's stat is zeros; "-0" in a path is no number.
  const std::vector<UploadItem> batch = {
      {"a\\b", "D:\\a\\b", "Added", st}, {"c 2021-03-04", "", "Deleted", Stat{}}, {"d", "", "Deleted", std::nullopt}};
  ASSERT_TRUE(writeResponse(body, 0, "Success", batch).ok());
  RestOutput rest;
  EXPECT_TRUE(wireinternal::readSimdOnly(body, rest));
  EXPECT_EQ(rest.Result, batch);

  body.clear();
  ASSERT_TRUE(encodeJSON(body, std::vector<InputItem>{{"a", "Update", st}, {"b", "Delete", std::nullopt}}).ok());
  std::vector<InputItem> items;
  EXPECT_TRUE(wireinternal::readSimdOnly(body, items));
  EXPECT_EQ(items.size(), 2u);

  StatOutput stats{0, "Success", {}};
  stats.Result["FileAdded"] = 3;
  stats.Result["Rate"] = 1.5;
  stats.Result["Nested"] = json::object({{"k", json::array({-1, "t", nullptr})}});
  body.clear();
  ASSERT_TRUE(encodeJSON(body, stats).ok());
  StatOutput gotStats, saxStats;
  EXPECT_TRUE(wireinternal::readSimdOnly(body, gotStats));
  ASSERT_TRUE(wireinternal::readSaxOnly(body, saxStats).ok());
  EXPECT_TRUE(same(gotStats, saxStats));
  EXPECT_EQ(gotStats, stats);
}

TEST(WireDecodeReaders, ThreadsDecodeAtOnce) {
  // Each thread has its own parser; under ThreadSanitizer this also shows that nothing else is shared.
  constexpr int kThreads = 4;
  std::vector<std::string> bodies(kThreads);
  std::vector<std::vector<InputItem>> want(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 50 + 40 * t; ++i) {
      want[t].push_back({"t" + std::to_string(t) + "\\f" + std::to_string(i), "Update",
                         Stat{i, false, 33206, int64_t{1000} * i, i, 0, "AQID", "", 32}});
    }
    ASSERT_TRUE(encodeJSON(bodies[t], want[t]).ok());
  }
  std::vector<int> mismatches(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 100; ++round) {
        std::vector<InputItem> got;
        if (!readRequest(bodies[(t + round) % kThreads], got).ok() || got != want[(t + round) % kThreads]) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace quillon::cmd
