// Fuzz target: the scan control service as one connection sees it. The input, after its first byte, is
// everything a client sends on one connection (any number of requests, each possibly broken), served from
// memory by the real server, routes and handlers (httpServer::ServeConnection); the first byte picks the
// phase the service is in: before a start, or after an abort has ended the run. A start request never
// starts a scan here: the walk opener is a fake that refuses, so every route answers from the phase alone,
// error replies included.
//
// The replies must be a well-formed series of HTTP responses (a status line, header lines, a body of the
// length they declare; a reply to HEAD has none), no request may end in status 500 (an exception escaped a
// handler), and each body of a route's reply must be JSON with an integer rc and a text message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "scanner/cmd/quillon/service.h"

namespace quillon::cmd {
namespace {

constexpr const char* kScanID = "fuzz";

[[noreturn]] void fault(const std::string& what, std::string_view requests, std::string_view replies) {
  std::fprintf(stderr, "http fuzz: %s\nrequests (%zu bytes): %.*s\nreplies (%zu bytes): %.*s\n", what.c_str(),
               requests.size(), static_cast<int>(std::min<size_t>(requests.size(), 3000)), requests.data(),
               replies.size(), static_cast<int>(std::min<size_t>(replies.size(), 3000)), replies.data());
  std::abort();
}

ServiceSettings settings() {
  ServiceSettings st;
  // A body limit that short inputs can pass, so that refusals for size are reached too.
  st.MaxRequestBodyBytes = 4096;
  st.MaxBodyBytesInFlight = 4096;
  // No batch ever comes: a change request is answered at once.
  st.ChangesHold = std::chrono::milliseconds(0);
  st.Exit = [](int code) {
    std::fprintf(stderr, "http fuzz: the service asked to exit with %d\n", code);
    std::abort();
  };
  st.OpenWalk = [](fs::FileSystemPtr, const scan::WalkParams&, const scan::JournalOpener&) {
    scanopen::Opened o;
    o.Err = base::Error::Other("the fuzz target starts no scan");
    return o;
  };
  return st;
}

// Checks the replies written on one connection.
void checkReplies(std::string_view requests, std::string_view replies) {
  std::string_view rest = replies;
  while (!rest.empty()) {
    if (rest.substr(0, 9) != "HTTP/1.1 " || rest.size() < 12) fault("a reply without a status line", requests, replies);
    const std::string_view code = rest.substr(9, 3);
    if (code.find_first_not_of("0123456789") != std::string_view::npos) {
      fault("a status that is not a number", requests, replies);
    }
    const int status = std::stoi(std::string(code));
    if (status == 500) fault("status 500: a handler failed", requests, replies);
    const size_t headEnd = rest.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) fault("a reply head without its end", requests, replies);
    const std::string_view head = rest.substr(0, headEnd + 2);
    rest.remove_prefix(headEnd + 4);
    if (status == 100) continue;  // "100 Continue" before the final reply to a request that asked for it

    size_t length = 0;
    bool hasLength = false;
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      const std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) fault("a reply header line without a colon", requests, replies);
      if (line.substr(0, colon) == "Content-Length") {
        hasLength = true;
        length = std::stoul(std::string(line.substr(colon + 1)));
      }
    }
    // A reply to HEAD declares the body it would have but sends none: the next reply follows at once. No
    // body the service writes begins like a status line.
    if (rest.substr(0, 9) == "HTTP/1.1 " || (rest.empty() && length > 0)) continue;
    if (!hasLength) {
      if (!rest.empty()) fault("a reply with a body but no Content-Length", requests, replies);
      continue;
    }
    if (length > rest.size()) fault("a reply body shorter than its Content-Length", requests, replies);
    const std::string_view body = rest.substr(0, length);
    rest.remove_prefix(length);
    // The body of a handler's reply, or of a refusal of the service's own: its JSON record.
    if (body.empty() || status == 404) continue;
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("rc") || !j["rc"].is_number_integer() ||
        !j.contains("message") || !j["message"].is_string()) {
      fault("a reply body that is not a reply record: " + std::string(body), requests, replies);
    }
  }
}

}  // namespace
}  // namespace quillon::cmd

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  using namespace quillon::cmd;
  if (size == 0) return 0;
  const std::string_view requests(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    scanner s(pausefs::CreatePauseFS(winfs::NewWinFS()), settings());
    s.initUnbound(kScanID);
    if (data[0] & 1) {
      const std::string ended = s.serveConnection("POST /scan/fuzz/abort HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
      if (ended.find("\"rc\":0") == std::string::npos) fault("the abort that ends the run failed", "", ended);
    }
    const std::string replies = s.serveConnection(requests);
    checkReplies(requests, replies);
  }
  return 0;
}
