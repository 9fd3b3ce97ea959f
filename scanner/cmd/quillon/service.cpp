#include "scanner/cmd/quillon/service.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <list>
#include <utility>

#include "logger/level/level.h"
#include "pkg/scanner/scanopen/scanopen.h"
#include "pkg/scanner/telemetry/telemetry.h"
#include "scanner/cmd/quillon/httpserver.h"
#include "scanner/cmd/quillon/routes.h"
#include "scanner/cmd/quillon/scanrun.h"
#include "scanner/cmd/quillon/startoptions.h"

namespace quillon::cmd {

namespace {

constexpr std::string_view kComponent = "scanner-restsrv";
constexpr std::string_view kScanIDInvalid = "ScanID Invalid";
constexpr std::string_view kNotStarted = "Scan not started";
constexpr std::string_view kEnded = "Scan has ended";
// Pause once Done or Abort has begun to end the run: a closed gate would hold the walk the end waits for.
constexpr std::string_view kPauseEnding = "Scan is ending: pause not applied";
// The interface has always answered without a content type of its own; this is what that looked like.
const std::string kContentType(replyContentType);
// Said before the reason in the reply to a request whose framing cannot be read safely.
constexpr std::string_view kMalformed = "Malformed request";

// An error reply with a status of its own: the usual body with rc 2 and message.
void errorReply(httplib::Response& res, int status, std::string_view message) {
  std::string body;
  writeResponse(body, ReplyCode::Error, message).IgnoreError();  // no result list: cannot fail
  res.status = status;
  res.set_content(body, kContentType);
}

// Answers a request whose head is framed loosely (httpServer::HeadProblem) with its reason and closes its
// connection: nothing after such a head can be told apart from the head itself. False for any other request.
bool refusedHead(httplib::Response& res) {
  const std::string_view why = httpServer::HeadProblem();
  if (why.empty()) return false;
  errorReply(res, 400, std::string(kMalformed) + ": " + std::string(why));
  httpServer::CloseAfterReply(res);
  return true;
}

StatsMap toStatsMap(const telemetry::Stats& stats) {
  StatsMap out;
  for (const auto& [k, v] : stats) {
    if (const int64_t* n = std::get_if<int64_t>(&v)) {
      out.emplace(k, *n);
    } else {
      nlohmann::json::object_t counts;
      for (const auto& [ck, cv] : std::get<telemetry::Counts>(v)) counts.emplace(ck, cv);
      out.emplace(k, std::move(counts));
    }
  }
  return out;
}

}  // namespace

// ---- The scanner ----

scanner::scanner(std::shared_ptr<pausefs::PauseFS> fileSystem, ServiceSettings settings)
    : fileSystem(std::move(fileSystem)), settings(std::move(settings)) {}

scanner::~scanner() {
  static_cast<void>(endRun(false, "Scan control service shut down"));
  stopping = true;
  if (serverTask.joinable()) {
    // A stop before the accept loop runs would be lost.
    while (!router->is_running() && !serverEnded.load()) std::this_thread::yield();
    router->StopServing();
    serverTask.join();
  }
  // No handler uses the run any more; its tasks ended with the end above and are joined.
  std::lock_guard<std::mutex> lk(mu);
  run.reset();
}

int scanner::initScan(std::string id) {
  setUpServer(std::move(id));
  const int p = router->bind_to_any_port("127.0.0.1");
  port = p > 0 ? p : 0;
  if (port != 0) router->WidenListenBacklog();
  return port;
}

void scanner::initUnbound(std::string id) { setUpServer(std::move(id)); }

uint64_t scanner::refusedPeers() const { return router ? router->RefusedPeers() : 0; }

std::string scanner::serveConnection(std::string_view requests) {
  std::string replies;
  static_cast<void>(router->ServeConnection(requests, replies));  // the replies say how each request went
  return replies;
}

void scanner::setUpServer(std::string id) {
  scanID = std::move(id);
  router = std::make_unique<httpServer>(
      connectionLimits{settings.MaxConnections, settings.ConnectionBacklog, settings.MaxBodyBytesInFlight},
      settings.Peers);
  router->set_payload_max_length(settings.MaxRequestBodyBytes);
  router->set_keep_alive_timeout(settings.KeepAliveSeconds);
  // An uploader keeps one connection for the whole scan; closing it every few requests would cost a new
  // connection and a new thread each time.
  router->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // Replies go out as headers and body in separate writes: without this each would wait for a delayed
  // acknowledgement.
  router->set_tcp_nodelay(true);
  const size_t maxBody = settings.MaxRequestBodyBytes;
  router->set_error_handler(httplib::Server::HandlerWithResponse([maxBody](const httplib::Request& req, httplib::Response& res) {
    std::string message;
    // A head framed loosely is refused with its reason, whatever httplib made of it (it refuses some of
    // them itself, without saying why), and nothing more of its connection is read.
    if (refusedHead(res)) return httplib::Server::HandlerResponse::Handled;
    if (res.status == 413) {
      message = "Request body larger than " + std::to_string(maxBody) + " bytes";
    } else if (res.status == 414) {
      // A scan ID that does not fit the request line: the caller gets a reply it can decode, not just a
      // status, like every other refusal.
      message = "Request line longer than " + std::to_string(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) + " bytes";
    } else if (res.status == 400 && res.body.empty()) {
      // httplib's own refusals (a request line or header it cannot parse, a broken chunk) come without a body.
      message = kMalformed;
    } else if (res.status == 416) {
      // A Range header that httplib cannot read is refused before the request is routed. Any other one is
      // ignored (pre-routing, below); so is the part of this one that was read, which would otherwise be applied
      // to the refusal itself.
      const_cast<httplib::Request&>(req).ranges.clear();
      message = std::string(kMalformed) + ": unreadable Range header";
    } else {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    errorReply(res, res.status, message);
    return httplib::Server::HandlerResponse::Handled;
  }));
  const httplib::Server::Handler h = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res, nullptr);
  };
  const httplib::Server::HandlerWithContentReader hb =
      [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        receiveBody(req, res, reader);
      };
  // Every method httplib routes reaches the one dispatcher, which answers 301, 404 and 405 itself; the
  // methods it does not route (TRACE, CONNECT) are caught before routing. Bodies are read by receiveBody,
  // not by httplib, which would collect any body in memory whatever it is for.
  router->Get("[\\s\\S]*", h);
  router->Post("[\\s\\S]*", hb);
  router->Put("[\\s\\S]*", hb);
  router->Patch("[\\s\\S]*", hb);
  router->Delete("[\\s\\S]*", hb);
  router->Options("[\\s\\S]*", h);
  router->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // httplib refuses such a head before routing (the error handler above tells why); this only makes sure
    // that no handler ever sees one.
    if (refusedHead(res)) return httplib::Server::HandlerResponse::Handled;
    httpServer::EndOfHead();
    // Every reply is whole, as HTTP allows a server to answer a Range header: httplib would cut a reply to the
    // ranges asked for, and for a range beyond the end of a reply it reads past its body. The request is
    // httplib's own object, not a constant one; its ranges are all that is changed.
    const_cast<httplib::Request&>(req).ranges.clear();
    static constexpr std::array<std::string_view, 7> routed = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    static constexpr std::array<std::string_view, 4> withBody = {"POST", "PUT", "PATCH", "DELETE"};
    const bool isRouted = std::find(routed.begin(), routed.end(), req.method) != routed.end();
    const bool readsBody = std::find(withBody.begin(), withBody.end(), req.method) != withBody.end();
    // A request whose body length is unclear is refused before any of it is read: read one way here and
    // another way by a proxy or by the client, the rest of the connection would be taken for other requests.
    const bodyFraming framing = checkBodyFraming(req.headers);
    if (!framing.Ok) {
      errorReply(res, 400, std::string(kMalformed) + ": " + framing.Problem);
      httpServer::CloseAfterReply(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // httplib never reads the body of the other methods: what follows the head would be taken for the
    // next request. The request is answered as usual and its connection closed.
    if (!readsBody && framing.HasBody()) httpServer::CloseAfterReply(res);
    // httplib reads the body of these methods before routing, and one framed neither by Content-Length nor
    // by a transfer coding until the connection closes; HTTP/1.1 defines that body as empty, and common
    // clients send a bodiless POST (Pause, Resume, Done, Abort) just so. The body is not read at all then:
    // the request is answered here, at once, with its empty body.
    const bool emptyBody = readsBody && !framing.Length && !framing.Chunked;
    if (isRouted && !emptyBody) return httplib::Server::HandlerResponse::Unhandled;
    dispatch(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
}

base::Error scanner::startScan() {
  if (port == 0) {
    const base::Error err = base::Error::Other("the loopback listener is not open");
    level::Error(kComponent, "Error in starting rest server", "error", err);
    settings.Exit(1);
    return err;
  }
  serverTask = std::thread([this] {
    const bool ok = router->listen_after_bind();
    serverEnded = true;
    if (!ok && !stopping.load()) {
      level::Error(kComponent, "Error in starting rest server", "error", "serving the loopback listener failed");
      settings.Exit(1);
      scanEnded.Fire();
    }
  });
  level::Info(kComponent, "Scanner will listen on ", "addr", "127.0.0.1", "port", port);
  scanEnded.Wait();
  return {};
}

struct scanner::requestBody {
  std::string text;
  bodyReservation reservation;
};

void scanner::dispatch(const httplib::Request& req, httplib::Response& res, requestBody* body) {
  const routeDecision d = decideRoute(req.method, req.path, req.target);
  switch (d.Kind) {
    case routeDecision::kind::redirect:
      res.status = redirectStatus;
      res.set_header("Location", d.Location);
      return;
    case routeDecision::kind::methodNotAllowed:
      res.status = methodNotAllowedStatus;
      return;
    case routeDecision::kind::notFound:
      res.status = notFoundStatus;
      res.set_content(std::string(notFoundBody), kContentType);
      return;
    case routeDecision::kind::handler:
      break;
  }
  switch (d.Handler) {
    case routeHandler::Ping: return Ping(req, res);
    case routeHandler::StartScan: return StartScan(req, res, body);
    case routeHandler::GetChanges: return GetChanges(req, res);
    case routeHandler::CommitChanges: return CommitChanges(req, res, body);
    case routeHandler::Done: return Done(req, res);
    case routeHandler::USNDetail: return USNDetail(req, res);
    case routeHandler::Abort: return Abort(req, res);
    case routeHandler::Pause: return Pause(req, res);
    case routeHandler::Resume: return Resume(req, res);
    case routeHandler::GetStats: return GetStats(req, res);
  }
}

void scanner::receiveBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const bodyFraming framing = checkBodyFraming(req.headers);  // refused before routing unless Ok
  const size_t limit = settings.MaxRequestBodyBytes;
  const routeDecision d = decideRoute(req.method, req.path, req.target);
  const bool used = d.Kind == routeDecision::kind::handler &&
                    (d.Handler == routeHandler::StartScan || d.Handler == routeHandler::CommitChanges) &&
                    validateScanID(req);
  // Whatever the body is read into, the rest of the connection depends on its having been read: a body
  // that could not be read to its end closes the connection after the reply (413 or 400, written by the
  // error handler).
  auto unread = [&res] {
    if (res.status < 400) res.status = 400;
    httpServer::CloseAfterReply(res);
  };
  // A body no handler uses takes no memory and none of the budget: it is read past (one above the limit
  // is skipped by httplib, and answered 413). So is a multipart body, which the handlers do not read
  // either: they see an empty body, as before.
  if (!used || req.is_multipart_form_data() || (framing.Length && *framing.Length > limit)) {
    auto drop = [](const char*, size_t) { return true; };
    const bool read = req.is_multipart_form_data()
                          ? reader([](const httplib::MultipartFormData&) { return true; }, drop)
                          : reader(drop);
    if (!read) return unread();
    return dispatch(req, res, nullptr);
  }
  // The body is held against the budget before any of it is read, and read into memory taken once for its
  // declared length; a chunked body, of unknown length, holds the most it may grow to.
  requestBody body;
  body.reservation = router->Budget().Reserve(framing.Length ? static_cast<size_t>(*framing.Length) : limit);
  if (!body.reservation) {
    errorReply(res, 503, "Scan control service is stopping");
    return httpServer::CloseAfterReply(res);
  }
  if (framing.Length) body.text.reserve(static_cast<size_t>(*framing.Length));
  bool tooLong = false;
  const bool read = reader([&](const char* data, size_t n) {
    if (n > limit - body.text.size()) {
      tooLong = true;
      return false;
    }
    body.text.append(data, n);
    return true;
  });
  if (!read) {
    if (tooLong) res.status = 413;  // a chunked body past the limit; httplib checks only Content-Length
    return unread();
  }
  dispatch(req, res, &body);
}

bool scanner::validateScanID(const httplib::Request& req) const {
  std::string_view id, name;
  return splitScanPath(requestPath(req.path), &id, &name) && id == scanID;
}

void scanner::send(httplib::Response& res, std::string body, std::string_view failedText, bool abortOnFail) {
  auto shared = std::make_shared<std::string>(std::move(body));
  res.status = 200;
  const size_t n = shared->size();
  // A content provider reports whether the reply reached the connection, which a plain body does not.
  res.set_content_provider(
      n, kContentType,
      [shared](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(shared->data() + offset, length);
      },
      [this, failedText = std::string(failedText), abortOnFail](bool success) {
        if (success) return;
        level::Error(kComponent, failedText, "error", "the reply could not be written to the connection");
        if (abortOnFail) abortWalk(failedText);
      });
}

void scanner::sendRest(httplib::Response& res, int64_t rc, std::string_view message, std::string_view failedText,
                       bool abortOnFail, const Batch& result) {
  std::string body;
  writeResponse(body, rc, message, result).IgnoreError();  // only statistics maps can fail to encode
  send(res, std::move(body), failedText, abortOnFail);
}

scanRun* scanner::currentRun() const {
  std::lock_guard<std::mutex> lk(mu);
  return run.get();
}

void scanner::abortWalk(std::string_view reason) {
  if (scanRun* r = currentRun()) r->AbortWalk(reason);
}

// ---- Handlers ----

void scanner::Ping(const httplib::Request& req, httplib::Response& res) {
  level::Info(kComponent, "Received ping ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  sendRest(res, ReplyCode::Success, ReplyMessage::Success, "Error sending response for Ping");
}

void scanner::StartScan(const httplib::Request& req, httplib::Response& res, requestBody* body) {
  constexpr std::string_view failed = "Error sending response for StartScan";
  level::Info(kComponent, "Received start scan ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  ScanOptionsRead read = readScanOptions(body != nullptr ? std::string_view(body->text) : std::string_view());
  ScanOptions& options = read.Options;
  const base::Error& decodeErr = read.Err;
  // Logged even when the body is refused, with what was read of it: that is what the caller meant to send.
  level::Info(kComponent, "Starting scan with options", "options", formatScanOptions(options));
  if (!decodeErr.ok()) {
    return sendRest(res, ReplyCode::Error, "Error decoding scan options: " + decodeErr.message(), failed);
  }
  if (base::Error err = validateStartOptions(options); !err.ok()) {
    level::Error(kComponent, "Invalid scan options", "error", err);
    return sendRest(res, ReplyCode::Error, "Invalid scan options: " + err.message(), failed);
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    if (state == phase::ended) return sendRest(res, ReplyCode::Error, kEnded, failed);
    if (state != phase::idle) return sendRest(res, ReplyCode::Error, "Scan already started", failed);
    state = phase::starting;
  }

  // Whatever a failed open had opened is closed again, so that another start request can try again with
  // other options.
  runStart started = scanRun::Start(std::move(options), fileSystem, settings.OpenWalk, settings.OpenJournal);
  const bool opened = started.Run != nullptr;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (opened) run = std::move(started.Run);
    state = opened ? phase::running : phase::idle;
  }
  phaseChanged.notify_all();
  if (!opened) return sendRest(res, ReplyCode::Error, "Error creating walker: " + started.Err.message(), failed);
  if (started.JournalFallback) return sendRest(res, ReplyCode::USNError, started.Err.message(), failed);
  sendRest(res, ReplyCode::Success, ReplyMessage::Success, failed);
}

void scanner::GetChanges(const httplib::Request& req, httplib::Response& res) {
  constexpr std::string_view failed = "Error sending response for GetChanges";
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, failed, true);
  // A batch that is not ready yet is waited for a little, so a client that asks again at once costs one
  // request per wait rather than a processor taken from the walk. Before a start the wait is for the run
  // that brings the batches.
  const auto deadline = std::chrono::steady_clock::now() + settings.ChangesHold;
  scanRun* r = nullptr;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lk(mu);
    phaseChanged.wait_until(lk, deadline, [&] { return run != nullptr || state == phase::ended; });
    r = run.get();
    ended = state == phase::ended;
  }
  if (r == nullptr) {
    // A scan that ended without a run has nothing more to hand out.
    if (ended) return sendRest(res, ReplyCode::EndOfScan, ReplyMessage::EndOfScan, failed, true);
    return sendRest(res, ReplyCode::NoChanges, ReplyMessage::NoChanges, failed, true);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  scanRun::take t = r->TakeBatch(std::max(left, std::chrono::milliseconds(0)));
  switch (t.Kind) {
    case scanRun::take::kind::batch: {
      std::string body;
      writeResponse(body, ReplyCode::Success, ReplyMessage::Success, t.Items).IgnoreError();  // cannot fail
      return send(res, std::move(body), failed, true);
    }
    case scanRun::take::kind::end:
      return sendRest(res, ReplyCode::EndOfScan, ReplyMessage::EndOfScan, failed, true);
    case scanRun::take::kind::notReady:
      break;
  }
  sendRest(res, ReplyCode::NoChanges, ReplyMessage::NoChanges, failed, true);
}

void scanner::CommitChanges(const httplib::Request& req, httplib::Response& res, requestBody* body) {
  constexpr std::string_view failed = "Error sending response for CommitChanges";
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  std::vector<InputItem> items;
  if (base::Error err = readRequest(body != nullptr ? std::string_view(body->text) : std::string_view(), items);
      !err.ok()) {
    return sendRest(res, ReplyCode::Error, "Error decoding input items: " + err.message(), failed);
  }
  // The decoded list is all that is needed now: the body's memory goes before the list waits for the
  // queue. Its share of the budget stays held until the list is queued (receiveBody lets it go), so lists
  // waiting for a full queue count against the budget too.
  if (body != nullptr) std::string().swap(body->text);
  // The state map records a posted stat's ACL checksum, never its descriptor text, which is often the
  // largest part of an outcome: the list waits for the commit task without it.
  for (InputItem& item : items) {
    if (item.Stat) std::string().swap(item.Stat->ACL);
  }
  scanRun* r = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Before a start nothing takes the lists: a third one would block its connection for good.
    if (state == phase::ended) return sendRest(res, ReplyCode::Error, kEnded, failed);
    if (state != phase::running) return sendRest(res, ReplyCode::Error, kNotStarted, failed);
    r = run.get();
  }
  // Refused only once the end of the run closed its queue.
  if (!r->Post(std::move(items)).ok()) return sendRest(res, ReplyCode::Error, kEnded, failed);
  sendRest(res, ReplyCode::Success, ReplyMessage::Success, failed);
}

void scanner::Done(const httplib::Request& req, httplib::Response& res) {
  level::Info(kComponent, "Received done call from uploader ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  const RestOutput r = endRun(true, "Done received before the end of the scan");
  sendRest(res, r.Rc, r.Message, "Error sending response for Done");
}

void scanner::USNDetail(const httplib::Request& req, httplib::Response& res) {
  constexpr std::string_view failed = "Error sending response for usnDetail";
  level::Info(kComponent, "Received usnDetail call from uploader ...");
  std::string body;
  if (!validateScanID(req)) {
    writeUSNDetailResponse(body, ReplyCode::Error, kScanIDInvalid, 0, 0).IgnoreError();  // cannot fail
    return send(res, std::move(body), "Error sending response", false);
  }
  scanRun* r = currentRun();
  const USNDetailOutput out = r == nullptr ? USNDetailOutput{ReplyCode::Error, std::string(kNotStarted), 0, 0}
                                           : r->USNDetail();
  if (out.Rc == ReplyCode::Success) {
    level::Info(kComponent, "Sending usnDetail response with.", "Journal ID", out.JournalID, "LastUSN", out.LastUSN);
  }
  writeUSNDetailResponse(body, out.Rc, out.Message, out.JournalID, out.LastUSN).IgnoreError();  // cannot fail
  send(res, std::move(body), failed, false);
}

void scanner::Abort(const httplib::Request& req, httplib::Response& res) {
  level::Info(kComponent, "Received abort request ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  const RestOutput r = endRun(false, "Abort received from uploader");
  sendRest(res, r.Rc, r.Message, "Error sending response for Abort");
}

void scanner::Pause(const httplib::Request& req, httplib::Response& res) {
  level::Info(kComponent, "Received pause request ...");
  constexpr std::string_view failed = "Error sending response for Pause";
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  {
    // Checked and applied under mu: finishRun marks the run ended under mu and only then opens the gate, so
    // a pause either comes before that opening or is refused.
    std::lock_guard<std::mutex> lk(mu);
    if (state == phase::ended) return sendRest(res, ReplyCode::Error, kPauseEnding, failed);
    fileSystem->Pause();
  }
  sendRest(res, ReplyCode::Success, ReplyMessage::Success, failed);
}

void scanner::Resume(const httplib::Request& req, httplib::Response& res) {
  level::Info(kComponent, "Received resume request ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  fileSystem->Resume();
  sendRest(res, ReplyCode::Success, ReplyMessage::Success, "Error sending response for Resume");
}

void scanner::GetStats(const httplib::Request& req, httplib::Response& res) {
  constexpr std::string_view failed = "Error sending response for GetStats";
  std::string body;
  auto reply = [&](int64_t rc, std::string_view msg, const StatsMap& stats) {
    if (base::Error err = writeTelemetryResponse(body, rc, msg, stats); !err.ok()) {
      level::Error(kComponent, failed, "error", err);
      abortWalk(failed);
      body.clear();
      writeTelemetryResponse(body, ReplyCode::Error, "Error encoding statistics: " + err.message(), {}).IgnoreError();
    }
    send(res, std::move(body), failed, true);
  };
  if (!validateScanID(req)) return reply(ReplyCode::Error, kScanIDInvalid, {});
  scanRun* r = currentRun();
  if (r == nullptr) return reply(ReplyCode::Error, kNotStarted, {});
  const std::optional<telemetry::Stats> stats = r->Stats();
  if (!stats) return reply(ReplyCode::Error, "Telemetry is not available for this scan", {});
  reply(ReplyCode::Success, ReplyMessage::Success, toStatsMap(*stats));
}

// ---- End of the scan ----

RestOutput scanner::endRun(bool isDone, std::string_view reason) {
  std::lock_guard<std::mutex> lk(endMu);
  if (!endResult) {
    endResult = finishRun(isDone, reason);
    if (!isDone) abortedBy = std::string(reason);
    scanEnded.Fire();
  }
  // A Done after an abort must not read as a complete scan: the caller would take every change as reported.
  if (isDone && !abortedBy.empty()) return RestOutput{ReplyCode::Error, "Scan was aborted: " + abortedBy, {}};
  return *endResult;
}

RestOutput scanner::finishRun(bool isDone, std::string_view reason) {
  scanRun* r = nullptr;
  {
    std::unique_lock<std::mutex> lk(mu);
    phaseChanged.wait(lk, [&] { return state != phase::starting; });
    state = phase::ended;
    r = run.get();
  }
  // Wakes a change request that waits for a start: it is answered at once now.
  phaseChanged.notify_all();
  // From here on Pause is refused; one that came before is lifted, or a paused walk could never reach its
  // next abort test and the end would wait for it for good.
  fileSystem->Resume();
  if (r != nullptr) return r->End(isDone, reason);
  if (isDone) return RestOutput{ReplyCode::Error, std::string(kNotStarted), {}};
  return RestOutput{ReplyCode::Success, std::string(ReplyMessage::Success), {}};
}

}  // namespace quillon::cmd
