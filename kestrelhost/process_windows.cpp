// The Win32 process functions of the keep-alive loop, in their ANSI forms.
#include <windows.h>

#include "kestrelhost/host.h"

namespace quillon::kestrelhost {
namespace {

class WinChild final : public ChildProcess {
 public:
  WinChild(HANDLE process, HANDLE thread, DWORD threadId) : process_(process), thread_(thread), threadId_(threadId) {}
  ~WinChild() override {
    CloseHandle(thread_);
    CloseHandle(process_);
  }
  std::optional<uint32_t> ExitCode() override {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return std::nullopt;
    return static_cast<uint32_t>(code);
  }
  void PostQuit() override { PostThreadMessageA(threadId_, WM_QUIT, 0, 0); }
  void Terminate(uint32_t exitCode) override { TerminateProcess(process_, exitCode); }

 private:
  HANDLE process_;
  HANDLE thread_;
  DWORD threadId_;
};

class WinProcessOps final : public ProcessOps {
 public:
  std::optional<std::string> ModulePath() override {
    char buf[kMaxPath];
    const DWORD n = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(kMaxPath));
    // A path that does not fit is truncated to the full buffer (and the call reports insufficient buffer).
    if (n == 0 || n >= kMaxPath) return std::nullopt;
    return std::string(buf, n);
  }
  char Separator() const override { return '\\'; }
  std::unique_ptr<ChildProcess> Start(const std::string& commandLine) override {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    char desktop[] = "";
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    std::string cmd = commandLine;  // CreateProcessA may write into the command line
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si,
                        &pi)) {
      return nullptr;
    }
    return std::make_unique<WinChild>(pi.hProcess, pi.hThread, pi.dwThreadId);
  }
};

}  // namespace

std::unique_ptr<ProcessOps> NewProcessOps() { return std::make_unique<WinProcessOps>(); }

}  // namespace quillon::kestrelhost
