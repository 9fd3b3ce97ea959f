#include "scanner/cmd/quillon/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::cmd {
namespace {

using kind = routeDecision::kind;

struct routeCase {
  std::string method;
  std::string path;    // decoded, as the server hands it over
  std::string target;  // as sent; empty means the same as path
  kind want;
  routeHandler handler = routeHandler::Ping;  // with kind::handler
  std::string location = "";                  // with kind::redirect
};

void checkCases(const std::vector<routeCase>& cases) {
  for (const routeCase& c : cases) {
    const std::string target = c.target.empty() ? c.path : c.target;
    const routeDecision d = decideRoute(c.method, c.path, target);
    const std::string what = c.method + " " + target;
    ASSERT_EQ(d.Kind, c.want) << what;
    if (c.want == kind::handler) {
      EXPECT_EQ(d.Handler, c.handler) << what;
    }
    EXPECT_EQ(d.Location, c.want == kind::redirect ? c.location : "") << what;
  }
}

TEST(Routes, EveryRouteReachesItsHandlerWithItsMethodOnly) {
  checkCases({
      {"GET", "/scan/a/ping", "", kind::handler, routeHandler::Ping},
      {"POST", "/scan/a/start", "", kind::handler, routeHandler::StartScan},
      {"GET", "/scan/a/changes", "", kind::handler, routeHandler::GetChanges},
      {"POST", "/scan/a/changes", "", kind::handler, routeHandler::CommitChanges},
      {"POST", "/scan/a/done", "", kind::handler, routeHandler::Done},
      {"GET", "/scan/a/usn", "", kind::handler, routeHandler::USNDetail},
      {"POST", "/scan/a/abort", "", kind::handler, routeHandler::Abort},
      {"POST", "/scan/a/pause", "", kind::handler, routeHandler::Pause},
      {"POST", "/scan/a/resume", "", kind::handler, routeHandler::Resume},
      {"GET", "/scan/a/stats", "", kind::handler, routeHandler::GetStats},
      // Any scan ID routes: the handlers answer a wrong one with a reply of their own.
      {"GET", "/scan/some%20other id/ping", "", kind::handler, routeHandler::Ping},
      {"GET", "/scan/a/ping", "/scan/a/ping?x=1", kind::handler, routeHandler::Ping},

      {"POST", "/scan/a/ping", "", kind::methodNotAllowed},
      {"GET", "/scan/a/start", "", kind::methodNotAllowed},
      {"GET", "/scan/a/done", "", kind::methodNotAllowed},
      {"POST", "/scan/a/usn", "", kind::methodNotAllowed},
      {"GET", "/scan/a/abort", "", kind::methodNotAllowed},
      {"GET", "/scan/a/pause", "", kind::methodNotAllowed},
      {"GET", "/scan/a/resume", "", kind::methodNotAllowed},
      {"POST", "/scan/a/stats", "", kind::methodNotAllowed},
      // HEAD is not GET here, and methods are matched as sent.
      {"HEAD", "/scan/a/stats", "", kind::methodNotAllowed},
      {"get", "/scan/a/ping", "", kind::methodNotAllowed},
      {"PUT", "/scan/a/changes", "", kind::methodNotAllowed},
      {"DELETE", "/scan/a/changes", "", kind::methodNotAllowed},
      {"OPTIONS", "/scan/a/ping", "", kind::methodNotAllowed},
  });
}

TEST(Routes, UnknownPathsAreNotFound) {
  checkCases({
      {"GET", "/scan/a/nothing", "", kind::notFound},
      {"POST", "/scan/a/nothing", "", kind::notFound},
      {"GET", "/scan/a/PING", "", kind::notFound},
      {"GET", "/", "", kind::notFound},
      {"GET", "/ping", "", kind::notFound},
      {"GET", "/scans/a/ping", "", kind::notFound},
      {"GET", "/Scan/a/ping", "", kind::notFound},
      // A trailing slash is part of the canonical form, so it is not redirected away: the name is unknown.
      {"GET", "/scan/a/ping/", "", kind::notFound},
      // A decoded %2F makes one segment more, not a scan ID with a slash.
      {"GET", "/scan/a/b/ping", "/scan/a%2Fb/ping", kind::notFound},
      // A scan ID position with no name after it.
      {"GET", "/scan/a", "", kind::notFound},
      {"GET", "/scan/a/", "", kind::notFound},
      {"GET", "/scan/", "", kind::notFound},
      {"GET", "/scan", "", kind::notFound},
  });
}

TEST(Routes, PathsNotInCanonicalFormAreRedirectedWithTheQueryKept) {
  checkCases({
      {"GET", "/scan//a/./x/../ping", "", kind::redirect, {}, "/scan/a/ping"},
      {"GET", "/scan/a/../a/ping", "/scan/a/../a/ping?x=1", kind::redirect, {}, "/scan/a/ping?x=1"},
      {"GET", "//scan/a/ping", "//scan/a/ping?a=1&b=%2F", kind::redirect, {}, "/scan/a/ping?a=1&b=%2F"},
      {"GET", "/../../scan/a/ping", "", kind::redirect, {}, "/scan/a/ping"},
      {"GET", "/scan/a/ping/.", "", kind::redirect, {}, "/scan/a/ping"},
      // The trailing slash survives canonicalisation (and the path then is not found).
      {"GET", "/scan/a/./ping/", "", kind::redirect, {}, "/scan/a/ping/"},
      {"GET", "/scan/a/ping//", "", kind::redirect, {}, "/scan/a/ping/"},
      // The scan ID position emptied: the canonical path has no name any more.
      {"GET", "/scan//ping", "", kind::redirect, {}, "/scan/ping"},
      {"GET", "", "", kind::redirect, {}, "/"},
      // Before the method is looked at, and for unknown names too.
      {"POST", "/scan/a/./ping", "", kind::redirect, {}, "/scan/a/ping"},
      {"DELETE", "/scan/a/./nothing", "", kind::redirect, {}, "/scan/a/nothing"},
      // The Location is escaped from the decoded path; a '?' that was %3F is part of the path, not a query.
      {"GET", "/scan/a b/./ping", "/scan/a%20b/./ping", kind::redirect, {}, "/scan/a%20b/ping"},
      {"GET", "/scan/a?b/./ping", "/scan/a%3Fb/./ping", kind::redirect, {}, "/scan/a%3Fb/ping"},
      {"GET", "/scan/\xC3\xA4%/./ping", "/scan/%C3%A4%25/./ping", kind::redirect, {}, "/scan/%C3%A4%25/ping"},
      {"GET", "/scan/a:@!$&'()*+,;=-._~/./ping", "", kind::redirect, {}, "/scan/a:@!$&'()*+,;=-._~/ping"},
  });
}

TEST(Routes, AbsoluteFormTargetsRouteByTheirPath) {
  checkCases({
      {"GET", "http://127.0.0.1:1/scan/x/ping", "", kind::handler, routeHandler::Ping},
      {"GET", "HTTP://127.0.0.1:1/scan/x/ping", "", kind::handler, routeHandler::Ping},
      {"POST", "hTTpS://127.0.0.1:1/scan/x/done", "", kind::handler, routeHandler::Done},
      {"POST", "http://127.0.0.1:1/scan/x/ping", "", kind::methodNotAllowed},
      {"GET", "http://127.0.0.1:1/scan/x/nothing", "", kind::notFound},
      // No path after the authority is the root.
      {"GET", "http://127.0.0.1:1", "", kind::notFound},
      {"GET", "http://", "", kind::notFound},
      // The redirect names the origin-form path only.
      {"GET", "http://127.0.0.1:1/scan//x/./ping", "http://127.0.0.1:1/scan//x/./ping?q=2", kind::redirect, {},
       "/scan/x/ping?q=2"},
      // Another scheme is no absolute form: it is a relative path, made rooted by the redirect.
      {"GET", "ftp://h/scan/x/ping", "", kind::redirect, {}, "/ftp:/h/scan/x/ping"},
  });
}

TEST(Routes, ScanPathsSplitIntoIDAndName) {
  struct Case {
    std::string path;
    bool ok;
    std::string id, name;
  };
  const std::vector<Case> cases = {
      {"/scan/abc/ping", true, "abc", "ping"},
      {"/scan/a b%/x", true, "a b%", "x"},
      {"/scan/abc/", false, "", ""},
      {"/scan//ping", false, "", ""},
      {"/scan/abc", false, "", ""},
      {"/scan/a/b/ping", false, "", ""},
      {"scan/a/ping", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view id, name;
    ASSERT_EQ(splitScanPath(c.path, &id, &name), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.path;
      EXPECT_EQ(name, c.name) << c.path;
    }
  }
  EXPECT_EQ(requestPath("HTTPS://h:9/scan/a/ping"), "/scan/a/ping");
  EXPECT_EQ(requestPath("http://h:9"), "/");
  EXPECT_EQ(requestPath("/scan/a/ping"), "/scan/a/ping");
  EXPECT_EQ(requestPath("http:/h/scan/a/ping"), "http:/h/scan/a/ping");
}

}  // namespace
}  // namespace quillon::cmd
