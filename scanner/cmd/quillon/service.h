// The scan control service: the loopback REST interface through which the uploader (or the standalone
// driver) runs one scan. The scanner here is the HTTP side (the server, its bounds on connections and
// bodies, the scan ID, decoding and replies) and the phases of the one scan a process runs; the scan run
// itself (the walk, its pipelines and its end) is a scanRun (scanrun.h), created by the start request.
//
// Use from the entry point:
//   scanner s(pauseFS);                 // one per process
//   int port = s.initScan(scanID);      // 0: the listener could not be opened
//   ... register port with the uploader, or start the standalone driver against it ...
//   s.startScan();                      // serves until Done or Abort ended the run
//   sleep 2 s (the server keeps answering meanwhile), then exit 0.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/scanner/scan/walker.h"
#include "pkg/scanner/scanopen/scanopen.h"
#include "scanner/cmd/quillon/peer.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {

class httpServer;
struct httpReply;
struct httpRequest;
class scanRun;

// Largest request body accepted: far above a posted list of the largest batch (results_threshold is capped
// at 1,000,000 items, the decoder's list limit).
inline constexpr size_t maxRequestBodyBytes = size_t{1} << 30;
// How long a change request waits for the next batch before it is answered "Changes not ready".
inline constexpr std::chrono::milliseconds getChangesHold{100};

// Settings of a scanner; the program uses the defaults.
struct ServiceSettings {
  // How long an idle kept-open connection is held while no other connection waits for its slot.
  int KeepAliveSeconds = 5;
  // Largest request body accepted; a larger one is answered with status 413 and rc 2.
  size_t MaxRequestBodyBytes = maxRequestBodyBytes;
  // Requests served at once, each on a thread of its own (at least 1). A connection waiting for its next
  // request holds no thread.
  size_t MaxConnections = 64;
  // Connections whose request has arrived and that wait for one of those threads; one beyond them is
  // answered with status 503 and rc 2 "Too many connections" and closed.
  size_t ConnectionBacklog = 256;
  // Connections held while they wait for a request; past this the one that has waited longest is closed.
  size_t MaxIdleConnections = 1024;
  // The longest silence inside a request body; a body must also arrive at 1 MiB/s or faster, give or take
  // this much. A body that does not is answered with status 408 and its connection closed, and what it
  // held of the body budget is free again.
  std::chrono::milliseconds BodyStall{1000};
  // Request bodies held at once across all connections, in bytes; a request whose body does not fit beside
  // the others waits until they are released. A body is held from before it is read until its outcome
  // list is queued (a start request's until it is answered); one larger than this takes the whole budget.
  size_t MaxBodyBytesInFlight = maxRequestBodyBytes;
  // Ends the process when serving fails; tests record the code instead.
  std::function<void(int)> Exit = [](int code) { std::_Exit(code); };
  // Opens the change journal for a use_usn scan; empty means no journal is available.
  scan::JournalOpener OpenJournal;
  // Opens what the walk of a start request uses; a fake in its place keeps a fuzzed start request from
  // opening state maps and walking folders.
  std::function<scanopen::Opened(fs::FileSystemPtr, const scan::WalkParams&, const scan::JournalOpener&)> OpenWalk =
      scanopen::Open;
  // How long a change request waits for the next batch before it is answered "Changes not ready".
  std::chrono::milliseconds ChangesHold = getChangesHold;
  // Whose connections are served (peer.h): this process's user, the superuser, and the user of the process
  // that started this one; any other connection is closed unread, with no reply. Taken when the settings are
  // made, which the program does at its start, while its parent is still the uploader that started it.
  peer::Admission Peers = peer::ProcessAdmission();
};

// One per process. Thread-safe: handlers, the run's tasks and the entry point share it. Destroying it ends
// a run still open (as Abort would, without a reply), stops the server and joins every task it started.
class scanner {
 public:
  explicit scanner(std::shared_ptr<pausefs::PauseFS> fileSystem, ServiceSettings settings = {});
  ~scanner();
  scanner(const scanner&) = delete;
  scanner& operator=(const scanner&) = delete;

  // Stores the scan ID and opens the loopback listener with an OS-chosen port; returns the port, or 0 when
  // the listener cannot be opened (nothing is logged: the log file may not exist yet). Call once.
  int initScan(std::string scanID);

  // Serves the routes until a Done or Abort request has ended the run, then returns; the server goes on
  // answering until the object is destroyed. A failure to serve is logged and ends the process (exit 1).
  base::Error startScan();

  // For the fuzz target: instead of initScan, stores the scan ID and sets the routes up without opening a
  // listener; requests then reach the service only through serveConnection. Call once.
  void initUnbound(std::string scanID);
  // Serves requests as the bytes of one connection whose peer then closed its side, on the calling thread,
  // and returns the bytes written back. After initScan or initUnbound; thread-safe like a connection.
  std::string serveConnection(std::string_view requests);

  // Connections closed unread because their peer runs as a user not admitted (ServiceSettings::Peers), since
  // initScan. Thread-safe.
  uint64_t refusedPeers() const;

  // The file system of the scan; Pause and Resume act on it.
  const std::shared_ptr<pausefs::PauseFS> fileSystem;

 private:
  // The one scan of a process: idle until a start request takes it to starting, running once that start
  // has opened its walk (the run exists from then on), back to idle when the open failed; ended, for good,
  // by the first Done or Abort.
  enum class phase { idle, starting, running, ended };

  // Route handlers; each writes its reply into res.
  void Ping(const httpRequest& req, httpReply& res);
  // Creates the run; refused once a start is under way or the scan has ended.
  void StartScan(httpRequest& req, httpReply& res);
  // Waits at most settings.ChangesHold for a batch, before a start too (a start during the wait may bring
  // the first batch).
  void GetChanges(const httpRequest& req, httpReply& res);
  // Frees the body once it is decoded, and its budget once the list is queued.
  void CommitChanges(httpRequest& req, httpReply& res);
  void Done(const httpRequest& req, httpReply& res);
  void USNDetail(const httpRequest& req, httpReply& res);
  void Abort(const httpRequest& req, httpReply& res);
  // Pause closes the file system's gate; once Done or Abort has begun to end the run it is refused with
  // rc 2 "Scan is ending: pause not applied" and the gate stays open, since the end waits for the walk.
  void Pause(const httpRequest& req, httpReply& res);
  // Resume opens the gate, at any time (the end of a run opens it too): always rc 0 "Success".
  void Resume(const httpRequest& req, httpReply& res);
  void GetStats(const httpRequest& req, httpReply& res);

  // Builds the server and its routes; the listener is opened by initScan.
  void setUpServer(std::string id);
  // Runs the handler of a request.
  void dispatch(httpRequest& req, httpReply& res);
  // Whether the body of req is read into memory: only for the handlers that use it.
  bool keepsBody(const httpRequest& req) const;
  bool validateScanID(const httpRequest& req) const;
  // Writes body as the reply; when the connection fails, logs failedText and, with abortOnFail, aborts.
  void send(httpReply& res, std::string body, std::string_view failedText, bool abortOnFail);
  void sendRest(httpReply& res, int64_t rc, std::string_view message, std::string_view failedText,
                bool abortOnFail = false, const Batch& result = {});

  // Ends the scan once, for the first Done or Abort (or the destructor): the phase becomes ended, the pause
  // gate opens and a run that was started is ended (scanRun::End). Later callers get the first one's reply,
  // except that a Done after an abort is answered rc 2 "Scan was aborted: <reason>".
  RestOutput endRun(bool isDone, std::string_view reason);
  // The end itself, under endMu.
  RestOutput finishRun(bool isDone, std::string_view reason);

  // The run once a start set it up, else null. Never replaced once set and destroyed only by the
  // destructor, after the server has stopped, so a handler may use it outside the lock.
  scanRun* currentRun() const;
  // Stops the walk of a run that was started (a reply could not be written); nothing before a start.
  void abortWalk(std::string_view reason);

  const ServiceSettings settings;
  std::string scanID;

  mutable std::mutex mu;
  std::condition_variable phaseChanged;  // guarded by mu: state or run changed
  phase state = phase::idle;             // guarded by mu
  std::unique_ptr<scanRun> run;          // guarded by mu: set as state becomes running, never replaced

  std::mutex endMu;                      // serialises the ends of the scan
  std::optional<RestOutput> endResult;   // guarded by endMu: the reply of the first
  std::string abortedBy;                 // guarded by endMu: the reason, when the first was an abort
  // Fired by the first end, or when serving fails: startScan returns then.
  base::Event scanEnded;

  std::unique_ptr<httpServer> router;
  int port = 0;
  std::thread serverTask;
};

}  // namespace quillon::cmd
