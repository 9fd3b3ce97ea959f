// Routing of the scan control interface: which handler a request reaches, or which refusal it gets instead.
// Pure functions of the request line, with no server and no scanner: the scanner maps a routeHandler to its
// member function and writes the refusals as decideRoute classes them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillon::cmd {

// The handlers below /scan/{scanid}/.
enum class routeHandler { Ping, StartScan, GetChanges, CommitChanges, Done, USNDetail, Abort, Pause, Resume, GetStats };

// One route: a method and a name below /scan/{scanid}/.
struct routeEntry {
  std::string_view method;
  std::string_view name;
  routeHandler handler;
};

// Every route, in the order of registration. A name may appear with more than one method.
inline constexpr std::array<routeEntry, 10> routeTable = {{
    {"GET", "ping", routeHandler::Ping},
    {"POST", "start", routeHandler::StartScan},
    {"GET", "changes", routeHandler::GetChanges},
    {"POST", "changes", routeHandler::CommitChanges},
    {"POST", "done", routeHandler::Done},
    {"GET", "usn", routeHandler::USNDetail},
    {"POST", "abort", routeHandler::Abort},
    {"POST", "pause", routeHandler::Pause},
    {"POST", "resume", routeHandler::Resume},
    {"GET", "stats", routeHandler::GetStats},
}};

// The answers that are not a handler's: a redirect has no body, nor has a refused method; an unknown path
// has a fixed text body.
inline constexpr int redirectStatus = 301;
inline constexpr int notFoundStatus = 404;
inline constexpr int methodNotAllowedStatus = 405;
inline constexpr std::string_view notFoundBody = "404 page not found";

struct routeDecision {
  enum class kind { handler, redirect, notFound, methodNotAllowed };
  kind Kind = kind::notFound;
  routeHandler Handler = routeHandler::Ping;  // with kind::handler
  std::string Location;                        // with kind::redirect: the canonical path, escaped, with the query
};

// Where a request goes. method is the request's method as sent ("HEAD" is not "GET"); path is the decoded
// request path in origin or absolute form; target is the request target as sent, whose query a redirect
// keeps. A path that is not canonical is redirected whatever its method; a canonical /scan/{scanid}/{name}
// with a known name and the wrong method is refused with 405; everything else unknown is 404. The scan ID
// is not checked here: the handlers answer a wrong one themselves.
routeDecision decideRoute(std::string_view method, std::string_view path, std::string_view target);

// The canonical form of a request path: rooted, no empty, "." or ".." segments, a trailing slash kept.
std::string cleanPath(std::string_view p);

// Percent-encodes what may not stand in a path of a Location header.
std::string escapePath(std::string_view p);

// The path of a request in origin form: an absolute-form path ("http://host:port/scan/...", the scheme in
// any case) loses its scheme and authority, and one without a path after the authority is "/". A view into p.
std::string_view requestPath(std::string_view p);

// Splits "/scan/{scanid}/{name}" into views of p; false for any other shape. The scan ID never holds a slash.
bool splitScanPath(std::string_view p, std::string_view* id, std::string_view* name);

}  // namespace quillon::cmd
