/*
 * Decides the answer to a request from its method and path alone, keeping no state. decideRoute
 * strips an absolute form, redirects when cleaning changes the path, and only then splits it and
 * looks the name up in routeTable. The lookup therefore sees canonical paths only.
 */
#include "scanner/cmd/quillon/routes.h"

#include <cctype>
#include <vector>

namespace quillon::cmd {

routeDecision decideRoute(std::string_view method, std::string_view path, std::string_view target) {
  routeDecision d;
  path = requestPath(path);
  const std::string canonical = cleanPath(path);
  if (canonical != path) {
    d.Kind = routeDecision::kind::redirect;
    d.Location = escapePath(canonical);
    // The query comes from the target as sent, since a decoded path may hold a '?' that was %3F:
    // "/scan/a%3Fb/./ping" has no query to append.
    if (const size_t q = target.find('?'); q != std::string_view::npos) d.Location += target.substr(q);
    return d;
  }
  std::string_view id, name;
  bool pathKnown = false;
  if (splitScanPath(path, &id, &name)) {
    for (const routeEntry& r : routeTable) {
      if (name != r.name) continue;
      // The search goes on after a wrong method, as "changes" has two rows: POST passes the GET
      // row and matches the next, PUT matches neither and gets 405.
      pathKnown = true;
      if (method == r.method) {
        d.Kind = routeDecision::kind::handler;
        d.Handler = r.handler;
        return d;
      }
    }
  }
  d.Kind = pathKnown ? routeDecision::kind::methodNotAllowed : routeDecision::kind::notFound;
  return d;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // i may equal the size once, which reads the empty segment after a final slash; the next step
  // ends the loop. "/a/../b/" pushes a, pops it, pushes b and gives "/b/".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so the path cannot climb above it.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

std::string escapePath(std::string_view p) {
  static constexpr std::string_view keep = "-._~/:@!$&'()*+,;=";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give valid indexes into hex: 0xC3 becomes "%C3". A
  // literal '%' is not kept either and becomes "%25".
  for (unsigned char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A request may name its target in absolute form ("http://127.0.0.1:port/scan/..."), which HTTP/1.1 servers
// must accept; the scheme and authority say nothing here, as the listener only serves this scanner.
std::string_view requestPath(std::string_view p) {
  constexpr std::string_view schemes[] = {"http://", "https://"};
  for (std::string_view scheme : schemes) {
    if (p.size() < scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; i++) {
      // Only the request's side is lowered; the schemes are lower case already.
      same = std::tolower(static_cast<unsigned char>(p[i])) == scheme[i];
    }
    if (!same) continue;
    p.remove_prefix(scheme.size());
    const size_t slash = p.find('/');
    return slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  return p;
}

bool splitScanPath(std::string_view p, std::string_view* id, std::string_view* name) {
  constexpr std::string_view prefix = "/scan/";
  if (p.substr(0, prefix.size()) != prefix) return false;
  p.remove_prefix(prefix.size());
  const size_t slash = p.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  *id = p.substr(0, slash);
  *name = p.substr(slash + 1);
  // id and name are already set when this fails, as for "/scan/a/b/ping" with the name "b/ping",
  // so they count only on true.
  return !name->empty() && name->find('/') == std::string_view::npos;
}

}  // namespace quillon::cmd
