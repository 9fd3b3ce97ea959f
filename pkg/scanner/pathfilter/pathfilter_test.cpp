/*
 * Checks how configured folder and extension lists become case-insensitive matchers, and what
 * those matchers answer for backslash-separated server paths. The table tests hand a text to a
 * FilterBuilder, call Build with Windows or POSIX rules, and compare both the matcher text and the
 * yes/no answers, so a wrong pattern shows up even where the sample paths happen to agree. Further
 * tests cover combined lists, build errors, splitting absolute paths, the pattern helpers,
 * logging, concurrent use and case folding. The logging test replaces the shared logger and has to
 * take it out again before it asserts anything.
 */
#include "pkg/scanner/pathfilter/pathfilter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/level/level.h"
#include "pkg/scanner/pathfilter/pathfilter_internal.h"

namespace quillon::pathfilter {
namespace {

using W = PathRules;

// Lets one table row pick the builder call, the matcher texts and the query that belong together,
// through with, patternsOf and allowed. A new value needs a case in all three.
enum class List { kExcludeFolder, kIncludeFolder, kExcludeExt, kIncludeExt };

// Starts from a fresh builder on each call, so the filter holds just the list under test and no
// other list can influence an answer.
FilterBuilder with(List list, const std::string& config) {
  switch (list) {
    case List::kExcludeFolder: return FilterBuilder().AddExcludeFolder(config);
    case List::kIncludeFolder: return FilterBuilder().AddIncludeFolder(config);
    case List::kExcludeExt: return FilterBuilder().AddExcludeExtensions(config);
    case List::kIncludeExt: return FilterBuilder().AddIncludeExtensions(config);
  }
  // Reached just for a value outside the enum. An empty builder gives a filter that allows
  // everything.
  return {};
}

// In the table rows one Add call yields one text, even for an extension config with several parts,
// because the parts are joined with | inside a single matcher. The table test can therefore
// compare with a one-element vector.
std::vector<std::string> patternsOf(const Filter& f, List list) {
  const Filter::Patterns p = f.MatcherTexts();
  switch (list) {
    case List::kExcludeFolder: return p.excludeFolderRegs;
    case List::kIncludeFolder: return p.includeFolderRegs;
    case List::kExcludeExt: return p.efilter;
    case List::kIncludeExt: return p.ifilter;
  }
  return {};
}

// The one test each list answers for the walker.
bool allowed(const Filter& f, List list, const std::string& path) {
  // Exclude folders are answered by FolderAllowed and include folders by PathAllowed, while both
  // extension lists share ExtensionAllowed. As the rows configure a single list, that shared
  // answer still comes from the list under test.
  switch (list) {
    case List::kExcludeFolder: return f.FolderAllowed(path);
    case List::kIncludeFolder: return f.PathAllowed(path);
    case List::kExcludeExt:
    case List::kIncludeExt: return f.ExtensionAllowed(path);
  }
  return false;
}

// One configured text with the matcher it must become and sample paths for both answers. pass and
// fail are meant from the walker's side: for an exclude list fail holds the paths that match, for
// an include list those that do not.
struct Case {
  PathRules rules;
  List list;
  std::string config;
  std::string pattern;  // the matcher text after Build
  std::vector<std::string> pass;
  std::vector<std::string> fail;
};

// Paths are matched with a slash at both ends, so patterns hit whole names. C:\Windows\Temp loses
// its drive and becomes ^/Windows/Temp/; Windows\Temp\x\y is seen as /Windows/Temp/x/y/ and
// refused, while /Windows/Temp2/ has no slash after Temp and passes.
TEST(Filter, ConfiguredListsGiveTheseMatchersAndAnswers) {
  // An include folder also admits its parents, or a walk could not get down to it. Each parent is
  // an alternative ending in $, so Users passes but Users\desktop.ini does not; the last
  // alternative has no $ and takes in everything below. Absolute exclude folders are anchored with
  // ^, relative ones match at any depth.
  const std::vector<Case> cases = {
      // Windows rules: the worked examples.
      {W::kWindows, List::kExcludeFolder, "C:\\Windows\\Temp", "(?i)^/Windows/Temp/",
       {"Windows", "Windows\\Temp2", "a\\Windows\\Temp", "Windows\\Tem"},
       {"Windows\\Temp", "Windows\\Temp\\x\\y", "windows\\TEMP"}},
      {W::kWindows, List::kExcludeFolder, "node_modules", "(?i)/node_modules/",
       {"node_modules2", "a\\my_node_modules", "node"},
       {"node_modules", "a\\b\\node_modules", "a\\node_modules\\x"}},
      {W::kWindows, List::kExcludeFolder, "C:\\Program Files (x86)", "(?i)^/Program Files \\(x86\\)/",
       {"Program Files", "Program Files x86", "Program Files (x86)2"},
       {"Program Files (x86)", "program files (X86)\\Common"}},
      {W::kWindows, List::kExcludeFolder, "Cache*", "(?i)/Cache[^/]*/",
       {"a\\MyCache", "Cach"},
       {"Cache", "Cache2", "a\\CacheData", "a\\CacheData\\b"}},
      {W::kWindows, List::kIncludeFolder, "C:\\Users\\Public\\Documents",
       "(?i)(^/Users/$|^/Users/Public/$|^/Users/Public/Documents/)",
       {"Users", "Users\\Public", "users\\public\\documents", "Users\\Public\\Documents\\x\\y.txt"},
       {"Users\\Default", "Users\\desktop.ini", "Users\\Public\\desktop.ini", "Windows", "Users2",
        "Users\\Public\\Documents2"}},
      {W::kWindows, List::kExcludeExt, "*.tmp; *.BAK", "(?i)(^.*\\.tmp$)|(^.*\\.BAK$)",
       {"x.tmpl", "tmp", "a\\b.txt", "a.tmp\\b"},
       {"a\\b\\c.TMP", "x.bak", "odd\nname.tmp"}},
      {W::kWindows, List::kIncludeExt, "~*", "(?i)(^~.*$)", {"~x", "~"}, {"a\\~x", "x~"}},
      // Windows rules: edge cases.
      {W::kWindows, List::kExcludeFolder, "c:\\windows", "(?i)^/windows/", {"Win"}, {"WINDOWS\\System32"}},
      {W::kWindows, List::kExcludeFolder, "D:\\Temp\\", "(?i)^/Temp/", {"a\\Temp"}, {"Temp", "TEMP\\x"}},
      {W::kWindows, List::kExcludeFolder, "\\\\server\\share\\Data", "(?i)^/Data/", {"a\\Data"}, {"Data"}},
      {W::kWindows, List::kExcludeFolder, "a/b/../c", "(?i)/a/c/", {"a\\b", "a"}, {"x\\a\\c"}},
      {W::kWindows, List::kIncludeFolder, "C:\\Users\\Public", "(?i)(^/Users/$|^/Users/Public/)",
       {"Users"}, {"Users\\desktop.ini"}},
      {W::kWindows, List::kIncludeFolder, "C:\\a*b", "(?i)(^/a*b/)", {"aab", "b"}, {"a*b"}},
      {W::kWindows, List::kExcludeExt, "*.tmp;", "(?i)(^.*\\.tmp$)|(^$)", {"x.txt"}, {"x.tmp"}},
      {W::kWindows, List::kIncludeExt, "*.doc", "(?i)(^.*\\.doc$)", {"a\\b.DOC"}, {"a.docx", "a.doc\\b"}},
      // POSIX rules: no volume name, '/' is the root of the scanned tree.
      {W::kPosix, List::kIncludeFolder, "/home/user", "(?i)(^/home/$|^/home/user/)",
       {"home", "home\\user", "home\\user\\.cache\\x"}, {"home\\other", "home\\x.txt", "etc"}},
      {W::kPosix, List::kIncludeFolder, "//home//user/./", "(?i)(^/home/$|^/home/user/)", {"home\\user"}, {"x"}},
      {W::kPosix, List::kExcludeFolder, "/data/tmp", "(?i)^/data/tmp/", {"data", "x\\data\\tmp"},
       {"data\\tmp", "data\\tmp\\a"}},
      {W::kPosix, List::kExcludeFolder, "node_modules/", "(?i)/node_modules/", {"node"}, {"a\\node_modules"}},
      {W::kPosix, List::kExcludeFolder, "build/out", "(?i)/build/out/", {"build"}, {"x\\build\\out\\y"}},
      // On POSIX a drive letter is just a name, so this folder is relative.
      {W::kPosix, List::kExcludeFolder, "C:\\Windows", "(?i)/C:/Windows/", {"Windows"}, {"C:\\Windows"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto f = with(c.list, c.config).Build(c.rules);
    // Ends the whole test on a failed Build, because the lines below dereference f.
    ASSERT_TRUE(f.ok()) << f.error().message();
    // Compares the text itself, so a pattern that matches the same paths but is spelled
    // differently fails too.
    EXPECT_EQ(patternsOf(*f, c.list), std::vector<std::string>{c.pattern});
    for (const auto& p : c.pass) EXPECT_TRUE(allowed(*f, c.list, p)) << p;
    for (const auto& p : c.fail) EXPECT_FALSE(allowed(*f, c.list, p)) << p;
  }
}

// Having no include list means no restriction, which is not the same as a list that matches
// nothing. The .tmp file and the file directly in Users are paths that lists in the table above
// turn away.
TEST(Filter, EmptyFilterAllowsEverything) {
  for (PathRules rules : {W::kWindows, W::kPosix}) {
    auto f = FilterBuilder().Build(rules);
    ASSERT_TRUE(f.ok());
    for (const char* p : {"a", "a\\b.tmp", "~x", "Users\\desktop.ini", "."}) {
      EXPECT_TRUE(f->FolderAllowed(p)) << p;
      EXPECT_TRUE(f->PathAllowed(p)) << p;
      EXPECT_TRUE(f->ExtensionAllowed(p)) << p;
    }
  }
}

// A volume root cancels the whole include list wherever it stands. In the first row C:\Users comes
// before D:\; if its matcher were kept, Windows\x.txt would be refused.
TEST(Filter, VolumeRootIncludeAnywhereIncludesEverything) {
  struct RootCase {
    PathRules rules;
    std::vector<std::string> includes;
  };
  const RootCase cases[] = {
      {W::kWindows, {"C:\\Users", "D:\\", "C:\\Other"}},
      {W::kWindows, {"C:\\"}},
      {W::kWindows, {"\\\\server\\share", "C:\\x"}},
      {W::kPosix, {"/home/user", "/"}},
      // Nothing after the root is examined, not even a relative folder.
      {W::kPosix, {"/", "relative"}},
  };
  for (const auto& c : cases) {
    FilterBuilder b;
    // AddIncludeFolder returns the extended builder and leaves b as it was, so the result has to
    // be assigned back.
    for (const auto& i : c.includes) b = b.AddIncludeFolder(i);
    auto f = b.Build(c.rules);
    ASSERT_TRUE(f.ok()) << c.includes.front();
    EXPECT_TRUE(f->MatcherTexts().includeFolderRegs.empty());
    EXPECT_TRUE(f->PathAllowed("Windows\\x.txt"));
  }
}

// Include folders are alternatives: a path under either one passes. Separate AddIncludeExtensions
// calls are conditions that must all hold, while the parts within one call are alternatives again.
TEST(Filter, SeveralListsCombine) {
  auto f = FilterBuilder()
               .AddExcludeFolder("C:\\Users\\Public\\Documents\\Tmp")
               .AddIncludeFolder("C:\\Users\\Public")
               .AddIncludeFolder("C:\\Data")
               .AddExcludeExtensions("*.tmp")
               .AddIncludeExtensions("*.doc;*.tmp")
               .AddIncludeExtensions("Users*")
               .Build(W::kWindows);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->PathAllowed("Data\\x"));
  EXPECT_TRUE(f->PathAllowed("Users\\Public\\x"));
  EXPECT_FALSE(f->PathAllowed("Windows"));
  // Tmp lies below the included Users\Public, so the exclude has to work inside an included tree.
  // Its parent Documents stays allowed.
  EXPECT_FALSE(f->FolderAllowed("Users\\Public\\Documents\\Tmp"));
  EXPECT_TRUE(f->FolderAllowed("Users\\Public\\Documents"));
  // Both include lists must match, and no exclude list may.
  EXPECT_TRUE(f->ExtensionAllowed("Users\\a.doc"));
  // Users\a.tmp satisfies both include lists, so this refusal comes from the exclude list alone.
  EXPECT_FALSE(f->ExtensionAllowed("Users\\a.tmp"));
  // Matches *.doc but does not start with Users; the next path starts with Users but has neither
  // listed extension.
  EXPECT_FALSE(f->ExtensionAllowed("Data\\a.doc"));
  EXPECT_FALSE(f->ExtensionAllowed("Users\\a.txt"));
}

// The Add calls accept any text and report nothing; problems surface in Build, which is also where
// the path rules become known. C:\Users is absolute under Windows rules and relative under POSIX
// rules.
TEST(Filter, BuildErrorsAreValues) {
  struct ErrCase {
    PathRules rules;
    FilterBuilder builder;
    std::string message;  // a part of the error text
  };
  // Extension configs escape the dot but let ( and + through, so *.c++ ends in a double repetition
  // and (x in an open group. An include folder keeps * as a repetition of the character before it,
  // so ** fails as well.
  const std::vector<ErrCase> cases = {
      {W::kWindows, FilterBuilder().AddIncludeFolder("Users"), "Relative path not supported in include"},
      {W::kWindows, FilterBuilder().AddIncludeFolder("C:Users"), "Relative path not supported in include"},
      {W::kWindows, FilterBuilder().AddIncludeFolder("\\Users"), "Relative path not supported in include"},
      {W::kPosix, FilterBuilder().AddIncludeFolder("C:\\Users"), "Relative path not supported in include"},
      {W::kPosix, FilterBuilder().AddIncludeFolder("/a\\b"), "backslash"},
      {W::kPosix, FilterBuilder().AddExcludeFolder("/a\\b"), "backslash"},
      {W::kWindows, FilterBuilder().AddExcludeExtensions("*.tmp;(x"), "missing )"},
      {W::kWindows, FilterBuilder().AddIncludeExtensions("*.c++"), "bad repetition operator"},
      {W::kWindows, FilterBuilder().AddIncludeFolder("C:\\x\\**"), "bad repetition operator"},
      // Folders compile before extension lists, so the include error wins.
      {W::kWindows, FilterBuilder().AddExcludeExtensions("(").AddIncludeFolder("rel"),
       "Relative path not supported in include"},
  };
  for (const auto& c : cases) {
    auto f = c.builder.Build(c.rules);
    ASSERT_FALSE(f.ok()) << c.message;
    EXPECT_EQ(f.error().kind(), base::ErrorKind::kInvalid);
    EXPECT_NE(f.error().message().find(c.message), std::string::npos) << f.error().message();
  }
}

// Add calls must not change the builder they are called on. base is built after more was derived
// from it, so a "b" leaking back would give it two matchers.
TEST(Filter, BuilderIsAValue) {
  const FilterBuilder base = FilterBuilder().AddExcludeFolder("a");
  const FilterBuilder more = base.AddExcludeFolder("b");
  auto f1 = base.Build(W::kWindows);
  auto f2 = more.Build(W::kWindows);
  ASSERT_TRUE(f1.ok() && f2.ok());
  EXPECT_EQ(f1->MatcherTexts().excludeFolderRegs.size(), 1u);
  EXPECT_EQ(f2->MatcherTexts().excludeFolderRegs, (std::vector<std::string>{"(?i)/a/", "(?i)/b/"}));
}

// SplitDrive removes the drive, the server and share, or the POSIX root, and returns the cleaned
// rest joined with backslashes, the form the filter queries take. The root itself gives an empty
// string, not an error.
TEST(SplitDrive, AbsolutePathsBecomeServerPaths) {
  struct SplitCase {
    PathRules rules;
    std::string in;
    std::string want;  // "!" + part of the error text for a failure
  };
  // A .. cannot climb above the root, so C:\..\x gives x. Windows rules want both volume and root:
  // C:rel lacks the root and \rooted the volume. Under POSIX rules /a\b is refused, since its
  // result would look the same as that of /a/b.
  const std::vector<SplitCase> cases = {
      {W::kWindows, "C:\\", ""},
      {W::kWindows, "c:/", ""},
      {W::kWindows, "C:\\Users\\..\\Windows\\", "Windows"},
      {W::kWindows, "c:/a//b/./c", "a\\b\\c"},
      {W::kWindows, "C:\\..\\x", "x"},
      {W::kWindows, "\\\\server\\share\\dir\\f", "dir\\f"},
      {W::kWindows, "\\\\server\\share", ""},
      {W::kWindows, "\\\\server\\share\\", ""},
      {W::kWindows, "Users", "!Path should be absolute"},
      {W::kWindows, "C:rel", "!Path should be absolute"},
      {W::kWindows, "\\rooted", "!Path should be absolute"},
      {W::kWindows, "", "!Path should be absolute"},
      {W::kPosix, "/", ""},
      {W::kPosix, "//", ""},
      {W::kPosix, "/home/user", "home\\user"},
      {W::kPosix, "//data/./tmp/", "data\\tmp"},
      {W::kPosix, "/a/../../b", "b"},
      {W::kPosix, "home/user", "!Path should be absolute"},
      {W::kPosix, "C:\\x", "!Path should be absolute"},
      {W::kPosix, "/a\\b", "!backslash"},
  };
  for (const auto& c : cases) {
    auto r = SplitDrive(c.in, c.rules);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalid);
      EXPECT_NE(r.error().message().find(c.want.substr(1)), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// The wildcard means something different in each helper: ignoreRegexChars leaves it alone,
// buildFolderPatternExc makes it [^/]*, which stays within one name, and buildExcludeExtPattern
// makes it .*, which crosses separators. The (?i) prefix is not part of these results; it appears
// in the matcher texts of a built filter.
TEST(PatternBuilders, EscapingAndWildcards) {
  EXPECT_EQ(ignoreRegexChars("a.b(c)*\\d", IgnoredRegexChars), "a\\.b\\(c\\)*\\d");
  EXPECT_EQ(ignoreRegexChars("?.{}+$[]()^|", IgnoredRegexChars), "\\?\\.\\{\\}\\+\\$\\[\\]\\(\\)\\^\\|");
  // The flag selects the anchor: true ties the pattern to the volume root with ^, false leaves it
  // free to match at any depth.
  EXPECT_EQ(buildFolderPatternExc("a\\[b]*\\c.d", true), "^/a/\\[b\\][^/]*/c\\.d/");
  EXPECT_EQ(buildFolderPatternExc("x^y", false), "/x\\^y/");
  EXPECT_EQ(buildFolderPatternInc("a$\\b|c"), "(^/a\\$/$|^/a\\$/b\\|c/)");
  EXPECT_EQ(buildExcludeExtPattern(" a.b ;\t*.c*"), "(^a\\.b$)|(^.*\\.c.*$)");
  // An empty part is kept as ^$, which matches nothing but an empty path, so a trailing semicolon
  // in a list does no harm.
  EXPECT_EQ(buildExcludeExtPattern(""), "(^$)");
  // The . drops out, .. cancels b, and the trailing separator goes, which leaves a and c.
  EXPECT_EQ(folderMatchText("a\\.\\b\\..\\c\\"), "/a/c/");
  EXPECT_EQ(folderMatchText("."), "/./");
}

// Records the pairs of every info record.
class CaptureLogger final : public level::Logger {
 public:
  void DebugV(std::span<const level::Value>) override {}
  void ErrorV(std::span<const level::Value>) override {}
  void WarnV(std::span<const level::Value>) override {}
  base::Error LogV(std::span<const level::Value>) override { return {}; }
  // Turns the values into strings during the call, because a span does not own what it points to.
  void InfoV(std::span<const level::Value> kv) override {
    std::vector<std::string> rec;
    for (const auto& v : kv) rec.push_back(v.text());
    std::lock_guard<std::mutex> lk(mu);
    records.push_back(std::move(rec));
  }
  // Guards records while InfoV appends. The test reads records without it, after Build has
  // returned and the logger has been removed.
  std::mutex mu;
  std::vector<std::vector<std::string>> records;
};

// The logged folder is the cleaned one: doubled and trailing separators go, and C:\Users\x\.. is
// logged as C:\Users. The drive stays in the log although the matcher drops it.
TEST(Filter, BuildLogsEachCleanedFolder) {
  auto log = std::make_shared<CaptureLogger>();
  level::SetLogger(log);
  auto f = FilterBuilder().AddExcludeFolder("C:/Windows//Temp/").AddIncludeFolder("C:\\Users\\x\\..").Build(W::kWindows);
  // Must come before the first ASSERT, which leaves the test on failure and would keep this logger
  // installed for later tests.
  level::SetLogger(nullptr);
  ASSERT_TRUE(f.ok());
  const std::vector<std::vector<std::string>> want = {
      {"pathfilter", "Adding exclude folder", "folder", "C:\\Windows\\Temp"},
      {"pathfilter", "Adding include folder", "folder", "C:\\Users"},
  };
  EXPECT_EQ(log->records, want);
}

// Expected answers are taken on one thread first, then four threads ask again 2000 times each,
// which is 400 times per path.
TEST(Filter, CopiesMatchConcurrently) {
  auto built = FilterBuilder()
                   .AddExcludeFolder("Cache*")
                   .AddIncludeFolder("C:\\Users\\Public")
                   .AddExcludeExtensions("*.tmp")
                   .Build(W::kWindows);
  ASSERT_TRUE(built.ok());
  const Filter shared = *built;
  const std::vector<std::string> paths = {"Users", "Users\\Public\\Cache2\\a.tmp", "Users\\Public\\a.doc",
                                          "Windows\\x", "Users\\Public\\Docs"};
  // Packs the three queries into one comparable value. Users\Public\Cache2\a.tmp gives false,
  // true, false: excluded folder, included path, excluded extension.
  auto answers = [](const Filter& f, const std::string& p) {
    return std::vector<bool>{f.FolderAllowed(p), f.PathAllowed(p), f.ExtensionAllowed(p)};
  };
  std::vector<std::vector<bool>> want;
  for (const auto& p : paths) want.push_back(answers(shared, p));
  std::vector<std::thread> threads;
  // One int per thread, so the threads write to separate memory and need no lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop goes on changing it; the references hold because the
    // threads are joined before the scope ends.
    threads.emplace_back([&, t] {
      // Copied inside the thread, so that copying also overlaps with matching on the same filter.
      const Filter copy = shared;
      const Filter& f = (t % 2) ? shared : copy;  // copies share the compiled matchers as well
      for (int i = 0; i < 2000; i++) {
        const size_t k = static_cast<size_t>(i) % paths.size();
        if (answers(f, paths[k]) != want[k]) mismatches[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// The false rows each rule out a shortcut: folding that expands a letter, using a name as a
// pattern, or accepting a prefix.
TEST(EqualFold, ComparesNamesAsACaseInsensitiveVolumeDoes) {
  struct tc {
    const char* a;
    const char* b;
    bool equal;
  };
  const tc cases[] = {
      {"Docs\\Report.txt", "docs\\report.TXT", true},
      {"Straße", "STRASSE", false},              // simple folding only: one letter never becomes two
      {"ÄRGER\\Œuvre", "ärger\\œuvre", true},    // beyond ASCII
      {"a.b", "axb", false},                     // names are text, not patterns
      {"dir\\(1)+[x]", "DIR\\(1)+[X]", true},
      {"report.txt", "report.txt2", false},      // whole names only
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace quillon::pathfilter
