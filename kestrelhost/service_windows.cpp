// The Windows service: installation, removal and the dispatcher, with the ANSI service functions.
#include <windows.h>

#include <memory>
#include <string>

#include "kestrelhost/host.h"

namespace quillon::kestrelhost {
namespace {

// Closes a service control manager or service handle on every way out.
class ScHandle {
 public:
  // A null handle marks a failed open: operator bool reports it and the destructor skips it.
  // Copying is deleted because two owners would close the same handle twice.
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Translates a ServiceStatus into the SERVICE_STATUS that SetServiceStatus takes. There is no
// destructor because a service status handle needs no closing.
class ScmReporter final : public StatusReporter {
 public:
  explicit ScmReporter(SERVICE_STATUS_HANDLE h) : h_(h) {}
  bool Report(const ServiceStatus& s) override {
    SERVICE_STATUS st{};
    st.dwServiceType = s.serviceType;
    st.dwCurrentState = s.currentState;
    st.dwControlsAccepted = s.controlsAccepted;
    st.dwWin32ExitCode = s.win32ExitCode;
    st.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
    st.dwCheckPoint = s.checkPoint;
    st.dwWaitHint = s.waitHint;
    return SetServiceStatus(h_, &st) != FALSE;
  }

 private:
  SERVICE_STATUS_HANDLE h_;
};

// The service control manager calls back into plain functions; they reach the one service through these.
std::unique_ptr<ProcessOps> gOps;
// Built from *gOps and declared after it, so it is destroyed first at exit.
std::unique_ptr<Service> gService;
std::unique_ptr<ScmReporter> gReporter;

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  return gService->ServiceControlHandler(control, *gReporter);
}

// Registration comes first because it yields the status handle that gReporter needs, and
// ServiceMain reports through gReporter.
void WINAPI serviceMain(DWORD, LPSTR*) {
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExA(kServiceName, &controlHandler, nullptr);
  if (h == nullptr) return;
  gReporter = std::make_unique<ScmReporter>(h);
  gService->ServiceMain(*gReporter);
}

}  // namespace

// Returns 0 or an error code. Once the service exists, failing to set its restart action or
// description does not remove it; the later failure's code is returned.
uint32_t InstallService() {
  ScHandle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return GetLastError();
  char path[kMaxPath];
  const DWORD n = GetModuleFileNameA(nullptr, path, static_cast<DWORD>(kMaxPath));
  if (n == 0 || n >= kMaxPath) return kErrBadPathname;
  // The quotes keep a path with spaces whole: C:\Program Files\a.exe could otherwise be read as
  // the program C:\Program.
  const std::string binaryPath = "\"" + std::string(path, n) + "\"";
  // Dependencies are a list of names each ended by a NUL, the list ended by one more.
  static const char kDeps[] = "Tcpip\0";
  ScHandle svc(CreateServiceA(scm.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr, nullptr, kDeps,
                              nullptr, nullptr));
  if (!svc) return GetLastError();

  uint32_t result = 0;
  // Restart with a delay of 0 ms. The last action repeats for further failures, so one entry
  // covers them all, and the INFINITE reset period keeps the failure count from being cleared.
  SC_ACTION restart{SC_ACTION_RESTART, 0};
  SERVICE_FAILURE_ACTIONSA actions{};
  actions.dwResetPeriod = INFINITE;
  actions.lpRebootMsg = nullptr;
  actions.lpCommand = nullptr;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  if (!ChangeServiceConfig2A(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) result = GetLastError();
  char description[] = "Starts the Velmora Tarsel Cache Server";
  SERVICE_DESCRIPTIONA desc{description};
  if (!ChangeServiceConfig2A(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) result = GetLastError();
  StartServiceA(svc.get(), 0, nullptr);  // the outcome of the first start is not reported
  return result;
}

uint32_t UninstallService() {
  ScHandle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return GetLastError();
  // Asks only for the rights used below: delete, stop and query.
  ScHandle svc(OpenServiceA(scm.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!svc) return GetLastError();
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.get(), &st)) return GetLastError();
  if ((st.dwCurrentState & 1) == 0) {
    if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) return GetLastError();
    // ControlService has already refreshed st, so the first test sees the state after the stop
    // request. Polling once a second, the loop ends on any state but stop pending.
    while (st.dwCurrentState == SERVICE_STOP_PENDING) {
      Sleep(1000);
      if (!QueryServiceStatus(svc.get(), &st)) return GetLastError();
    }
  }
  if (!DeleteService(svc.get())) return GetLastError();
  return 0;
}

// Both globals must exist before the dispatcher starts, since serviceMain and controlHandler use
// gService. The call blocks until the service has stopped. Returns 1 on success and 0 when the
// dispatcher could not start, the reverse of an exit code.
int RunServiceDispatcher() {
  gOps = NewProcessOps();
  gService = std::make_unique<Service>(*gOps);
  char name[] = "Velmora Tarsel Cache Server";
  SERVICE_TABLE_ENTRYA table[] = {{name, &serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 1 : 0;
}

}  // namespace quillon::kestrelhost
