#include "scanner/cmd/quillon/service.h"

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
  if (router) router->StopServing();
  if (serverTask.joinable()) serverTask.join();
  // No handler uses the run any more; its tasks ended with the end above and are joined.
  std::lock_guard<std::mutex> lk(mu);
  run.reset();
}

int scanner::initScan(std::string id) {
  setUpServer(std::move(id));
  const base::Result<int> p = router->Listen();
  port = p.ok() ? *p : 0;
  return port;
}

void scanner::initUnbound(std::string id) { setUpServer(std::move(id)); }

uint64_t scanner::refusedPeers() const { return router ? router->RefusedPeers() : 0; }

std::string scanner::serveConnection(std::string_view requests) {
  std::string replies;
  router->ServeConnection(requests, replies);
  return replies;
}

void scanner::setUpServer(std::string id) {
  scanID = std::move(id);
  serverLimits limits;
  limits.MaxConnections = settings.MaxConnections;
  limits.Backlog = settings.ConnectionBacklog;
  limits.MaxIdleConnections = settings.MaxIdleConnections;
  limits.MaxBodyBytes = settings.MaxRequestBodyBytes;
  limits.MaxBodyBytesInFlight = settings.MaxBodyBytesInFlight;
  limits.KeepAlive = std::chrono::seconds(settings.KeepAliveSeconds);
  limits.BodyStall = settings.BodyStall;
  router = std::make_unique<httpServer>(
      limits, settings.Peers,
      httpRoutes{[this](const httpRequest& req) { return keepsBody(req); },
                 [this](httpRequest& req, httpReply& res) { dispatch(req, res); }});
}

base::Error scanner::startScan() {
  if (port == 0) {
    const base::Error err = base::Error::Other("the loopback listener is not open");
    level::Error(kComponent, "Error in starting rest server", "error", err);
    settings.Exit(1);
    return err;
  }
  serverTask = std::thread([this] {
    if (base::Error err = router->Serve(); !err.ok()) {
      level::Error(kComponent, "Error in starting rest server", "error", err);
      settings.Exit(1);
      scanEnded.Fire();
    }
  });
  level::Info(kComponent, "Scanner will listen on ", "addr", "127.0.0.1", "port", port);
  scanEnded.Wait();
  return {};
}

void scanner::dispatch(httpRequest& req, httpReply& res) {
  const routeDecision d = decideRoute(req.Method, req.Path, req.Target);
  switch (d.Kind) {
    case routeDecision::kind::redirect:
      res.Status = redirectStatus;
      res.Headers.push_back(httpHeader{"Location", d.Location});
      return;
    case routeDecision::kind::methodNotAllowed:
      res.Status = methodNotAllowedStatus;
      return;
    case routeDecision::kind::notFound:
      res.Status = notFoundStatus;
      res.Body = std::string(notFoundBody);
      res.ContentType = kContentType;
      return;
    case routeDecision::kind::handler:
      break;
  }
  switch (d.Handler) {
    case routeHandler::Ping: return Ping(req, res);
    case routeHandler::StartScan: return StartScan(req, res);
    case routeHandler::GetChanges: return GetChanges(req, res);
    case routeHandler::CommitChanges: return CommitChanges(req, res);
    case routeHandler::Done: return Done(req, res);
    case routeHandler::USNDetail: return USNDetail(req, res);
    case routeHandler::Abort: return Abort(req, res);
    case routeHandler::Pause: return Pause(req, res);
    case routeHandler::Resume: return Resume(req, res);
    case routeHandler::GetStats: return GetStats(req, res);
  }
}

bool scanner::keepsBody(const httpRequest& req) const {
  const routeDecision d = decideRoute(req.Method, req.Path, req.Target);
  // A multipart body is not read by any handler: they see an empty body.
  constexpr std::string_view multipart = "multipart/form-data";
  const std::string_view type = req.Header("Content-Type");
  const bool isMultipart = type.size() >= multipart.size() &&
                           std::equal(multipart.begin(), multipart.end(), type.begin(), [](char a, char b) {
                             return a == std::tolower(static_cast<unsigned char>(b));
                           });
  return d.Kind == routeDecision::kind::handler &&
         (d.Handler == routeHandler::StartScan || d.Handler == routeHandler::CommitChanges) && !isMultipart &&
         validateScanID(req);
}

bool scanner::validateScanID(const httpRequest& req) const {
  std::string_view id, name;
  return splitScanPath(requestPath(req.Path), &id, &name) && id == scanID;
}

void scanner::send(httpReply& res, std::string body, std::string_view failedText, bool abortOnFail) {
  res.Status = 200;
  res.Body = std::move(body);
  res.ContentType = kContentType;
  res.Written = [this, failedText = std::string(failedText), abortOnFail](bool written) {
    if (written) return;
    level::Error(kComponent, failedText, "error", "the reply could not be written to the connection");
    if (abortOnFail) abortWalk(failedText);
  };
}

void scanner::sendRest(httpReply& res, int64_t rc, std::string_view message, std::string_view failedText,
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

void scanner::Ping(const httpRequest& req, httpReply& res) {
  level::Info(kComponent, "Received ping ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  sendRest(res, ReplyCode::Success, ReplyMessage::Success, "Error sending response for Ping");
}

void scanner::StartScan(httpRequest& req, httpReply& res) {
  constexpr std::string_view failed = "Error sending response for StartScan";
  level::Info(kComponent, "Received start scan ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  ScanOptionsRead read = readScanOptions(req.Body);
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

void scanner::GetChanges(const httpRequest& req, httpReply& res) {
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

void scanner::CommitChanges(httpRequest& req, httpReply& res) {
  constexpr std::string_view failed = "Error sending response for CommitChanges";
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  std::vector<InputItem> items;
  if (base::Error err = readRequest(req.Body, items); !err.ok()) {
    return sendRest(res, ReplyCode::Error, "Error decoding input items: " + err.message(), failed);
  }
  // The decoded list is all that is needed now: the body's memory goes before the list waits for the
  // queue. Its share of the budget stays held until the list is queued (the server lets it go after the
  // handler), so lists waiting for a full queue count against the budget too.
  std::string().swap(req.Body);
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

void scanner::Done(const httpRequest& req, httpReply& res) {
  level::Info(kComponent, "Received done call from uploader ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  const RestOutput r = endRun(true, "Done received before the end of the scan");
  sendRest(res, r.Rc, r.Message, "Error sending response for Done");
}

void scanner::USNDetail(const httpRequest& req, httpReply& res) {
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

void scanner::Abort(const httpRequest& req, httpReply& res) {
  level::Info(kComponent, "Received abort request ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  const RestOutput r = endRun(false, "Abort received from uploader");
  sendRest(res, r.Rc, r.Message, "Error sending response for Abort");
}

void scanner::Pause(const httpRequest& req, httpReply& res) {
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

void scanner::Resume(const httpRequest& req, httpReply& res) {
  level::Info(kComponent, "Received resume request ...");
  if (!validateScanID(req)) return sendRest(res, ReplyCode::Error, kScanIDInvalid, "Error sending response");
  fileSystem->Resume();
  sendRest(res, ReplyCode::Success, ReplyMessage::Success, "Error sending response for Resume");
}

void scanner::GetStats(const httpRequest& req, httpReply& res) {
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
