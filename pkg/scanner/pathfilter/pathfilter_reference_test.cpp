// Checks the compiled filter against a deliberately naive matcher that works on path components and
// wildcards directly, on generated configurations and paths, so the pattern construction cannot drift from
// the rules.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/scanner/pathfilter/pathfilter.h"

namespace quillon::pathfilter {
namespace {

// The casts are required, as tolower on a negative char is undefined. ASCII folding suffices for
// the names and elements below.
bool sameFold(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// '*' matches any run of characters; everything else matches itself, ignoring ASCII case.
bool glob(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat[0] == '*') {
    // i runs up to and including s.size(), which lets a closing '*' take all that is left.
    // glob("*b", "ab") fails for i = 0 and succeeds for i = 1, where "b" meets "b".
    for (size_t i = 0; i <= s.size(); i++) {
      if (glob(pat.substr(1), s.substr(i))) return true;
    }
    return false;
  }
  return !s.empty() && sameFold(pat[0], s[0]) && glob(pat.substr(1), s.substr(1));
}

struct Folder {
  bool abs;
  std::vector<std::string> comps;
};

// The expected side of the comparison: it answers Filter's three questions on component lists and
// wildcards, without regular expressions, so a mistake in the patterns is not repeated here.
struct NaiveFilter {
  std::vector<Folder> excludes;
  std::vector<std::vector<std::string>> includes;  // empty list: everything passes
  bool includeRoot = false;
  std::vector<std::vector<std::string>> excludeExt, includeExt;

  bool folderAllowed(const std::vector<std::string>& p) const {
    for (const auto& e : excludes) {
      const size_t n = e.comps.size();
      // A relative folder may start at any component up to p.size() - n, an absolute one just at
      // 0: with three components and n = 2, the relative starts are 0 and 1. For a path shorter
      // than n, last stays 0 to keep the unsigned subtraction from wrapping, and i + n <= p.size()
      // ends the loop at once.
      const size_t last = e.abs ? 0 : (p.size() >= n ? p.size() - n : 0);
      for (size_t i = 0; i <= last && i + n <= p.size(); i++) {
        bool all = true;
        for (size_t j = 0; j < n && all; j++) all = glob(e.comps[j], p[i + j]);
        if (all) return false;
      }
    }
    return true;
  }

  bool pathAllowed(const std::vector<std::string>& p) const {
    if (includeRoot || includes.empty()) return true;
    for (const auto& inc : includes) {
      // An ancestor passes as exactly itself; the folder passes with everything below it.
      const size_t n = std::min(p.size(), inc.size());
      bool prefix = true;
      for (size_t j = 0; j < n && prefix; j++) prefix = glob(inc[j], p[j]);
      if (prefix && !p.empty()) return true;
    }
    return false;
  }

  bool extensionAllowed(const std::string& path) const {
    auto anyElem = [&](const std::vector<std::string>& elems) {
      for (const auto& e : elems) {
        if (glob(e, path)) return true;
      }
      return false;
    };
    for (const auto& list : includeExt) {
      if (!anyElem(list)) return false;
    }
    for (const auto& list : excludeExt) {
      if (anyElem(list)) return false;
    }
    return true;
  }
};

// Names rich in the characters the escaping must neutralise, and in near-misses of each other.
const std::vector<std::string> kNames = {
    "Users", "users", "Public", "Docs", "node_modules", "node_modules2", "Cache", "cache2", "MyCache",
    "a.b", "axb", "x(1)", "p+q", "$r", "a b", "[z]", "^c", "{d}", "a|b", "q?", "e.tmp", "f.TMP", "~g", "h.tmp.txt",
};
const std::vector<std::string> kExtElems = {"*.tmp", "*.txt", "~*", "*b", "a*", "*a*b*", "*", "x.tmp", "", "*.T*"};

TEST(FilterReference, GeneratedConfigurationsAgreeWithNaiveMatcher) {
  // The seed is fixed and pick takes plain remainders, so a failing round comes back on the next
  // run; the standard fixes mt19937's output but not that of its distributions. pick needs n above
  // zero.
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int checked = 0;
  for (int round = 0; round < 400; round++) {
    const bool windows = round % 2 == 0;
    const PathRules rules = windows ? PathRules::kWindows : PathRules::kPosix;
    const std::string root = windows ? "C:\\" : "/";
    const char sep = windows ? '\\' : '/';
    NaiveFilter naive;
    FilterBuilder builder;

    for (size_t k = pick(3); k-- > 0;) {
      Folder e{pick(2) == 0, {}};
      std::string text = e.abs ? root : "";
      for (size_t c = 1 + pick(2); c-- > 0;) {
        std::string name = kNames[pick(kNames.size())];
        // Wildcards are cut from real names so that they still hit: "Cache" can become "Ca*" or
        // "*che". Cases 0 and 1 keep at least one character of the name.
        switch (pick(5)) {
          case 0: name = name.substr(0, 1 + pick(name.size())) + "*"; break;
          case 1: name = "*" + name.substr(pick(name.size())); break;
          case 2: name = "*"; break;
          default: break;
        }
        if (!e.comps.empty()) text += sep;
        text += name;
        e.comps.push_back(name);
      }
      naive.excludes.push_back(e);
      builder = builder.AddExcludeFolder(text);
    }
    for (size_t k = pick(3); k-- > 0;) {
      std::vector<std::string> comps;
      std::string text = root;
      for (size_t c = pick(4); c-- > 0;) {
        comps.push_back(kNames[pick(kNames.size())]);
        if (comps.size() > 1) text += sep;
        text += comps.back();
      }
      if (comps.empty()) naive.includeRoot = true;
      // A root entry makes Build drop every include folder, so later ones are left out of includes
      // but still go to the builder. Earlier ones stay, to draw paths from; pathAllowed looks at
      // includeRoot first.
      if (!naive.includeRoot) naive.includes.push_back(comps);
      builder = builder.AddIncludeFolder(text);
    }
    for (auto* lists : {&naive.excludeExt, &naive.includeExt}) {
      if (pick(2) == 0) continue;
      std::vector<std::string> elems;
      std::string text;
      for (size_t c = 1 + pick(3); c-- > 0;) {
        elems.push_back(kExtElems[pick(kExtElems.size())]);
        // The spaced separator exercises the trimming; the naive side gets the bare element.
        if (elems.size() > 1) text += pick(2) ? ";" : " ; ";
        text += elems.back();
      }
      lists->push_back(elems);
      builder = lists == &naive.excludeExt ? builder.AddExcludeExtensions(text) : builder.AddIncludeExtensions(text);
    }

    auto f = builder.Build(rules);
    ASSERT_TRUE(f.ok()) << f.error().message();

    // Paths are drawn mostly from the configured names, so that matches are frequent.
    for (int i = 0; i < 150; i++) {
      std::vector<std::string> comps;
      if (!naive.includes.empty() && pick(2) == 0) comps = naive.includes[pick(naive.includes.size())];
      if (!naive.excludes.empty() && pick(3) == 0) {
        for (const auto& c : naive.excludes[pick(naive.excludes.size())].comps) {
          std::string name = c;
          for (char& ch : name) {
            // One character in place of '*' gives a concrete name that the wildcard still matches.
            if (ch == '*') ch = "xY_"[pick(3)];
          }
          comps.push_back(name);
        }
      }
      // Cutting to a non-empty prefix yields ancestors, and the names added next yield descendants
      // and near-misses. The path never ends up empty, since the root itself is not tested.
      if (!comps.empty()) comps.resize(1 + pick(comps.size()));
      for (size_t c = pick(3); c-- > 0;) comps.push_back(kNames[pick(kNames.size())]);
      if (comps.empty()) comps.push_back(kNames[pick(kNames.size())]);
      std::string path;
      // Server paths join with a backslash in POSIX rounds too.
      for (const auto& c : comps) path += (path.empty() ? "" : "\\") + c;

      ASSERT_EQ(f->FolderAllowed(path), naive.folderAllowed(comps)) << "round " << round << " path " << path;
      ASSERT_EQ(f->PathAllowed(path), naive.pathAllowed(comps)) << "round " << round << " path " << path;
      ASSERT_EQ(f->ExtensionAllowed(path), naive.extensionAllowed(path)) << "round " << round << " path " << path;
      checked++;
    }
  }
  EXPECT_EQ(checked, 400 * 150);
}

}  // namespace
}  // namespace quillon::pathfilter
