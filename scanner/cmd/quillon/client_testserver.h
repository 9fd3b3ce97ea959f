// Test helpers: a real HTTP server on the loopback address and a logger that keeps every record.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/level/level.h"

namespace quillon::cmd::testing {

// Routes are added to svr() before Start(); the destructor stops serving and joins.
class LoopbackServer {
 public:
  LoopbackServer() {
    // Stop() waits for idle kept-open connections; a short idle limit keeps that wait short.
    svr_.set_keep_alive_timeout(1);
    port_ = svr_.bind_to_any_port("127.0.0.1");
  }
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& svr() { return svr_; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Start() {
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    while (!svr_.is_running()) std::this_thread::yield();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    svr_.stop();
    thread_.join();
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that refused connections a moment ago: its server served and was stopped.
inline int DeadPort() {
  LoopbackServer gone;
  gone.Start();
  gone.Stop();
  return gone.port();
}

inline void replyJSON(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Keeps each record as "<level> <encoded pairs>" without the timestamp, e.g.
//   info quillon="REST Server is up successfully"
class CaptureLogger final : public level::Logger {
 public:
  void DebugV(std::span<const level::Value> kv) override { add("debug", kv); }
  void ErrorV(std::span<const level::Value> kv) override { add("error", kv); }
  void InfoV(std::span<const level::Value> kv) override { add("info", kv); }
  base::Error LogV(std::span<const level::Value> kv) override {
    add("log", kv);
    return {};
  }
  void WarnV(std::span<const level::Value> kv) override { add("warn", kv); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // Records that contain text.
  size_t Count(std::string_view text) const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  void add(const char* lvl, std::span<const level::Value> kv) {
    base::Result<std::string> line = level::EncodeRecord(kv);
    std::string text = line.ok() ? *line : "<unencodable record>";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(std::string(lvl) + " " + text);
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Installs a CaptureLogger for the life of the object.
class ScopedCapture {
 public:
  ScopedCapture() : log_(std::make_shared<CaptureLogger>()) { level::SetLogger(log_); }
  ~ScopedCapture() { level::SetLogger(nullptr); }
  CaptureLogger& operator*() { return *log_; }
  CaptureLogger* operator->() { return log_.get(); }

 private:
  std::shared_ptr<CaptureLogger> log_;
};

}  // namespace quillon::cmd::testing
