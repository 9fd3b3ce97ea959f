// A stand-in cache server for the tests: appends its process ID to "child.pids" in its own folder, then
// runs a message loop until WM_QUIT arrives, and appends "quit <pid>" to that file on the way out.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {
std::string logPath() {
  char buf[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  std::string self(buf, n);
  return self.substr(0, self.rfind('\\') + 1) + "child.pids";
}
void append(const std::string& line) {
  if (FILE* f = std::fopen(logPath().c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}
}  // namespace

int main() {
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates this thread's message queue
  append(std::to_string(GetCurrentProcessId()));
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
  }
  append("quit " + std::to_string(GetCurrentProcessId()));
  return 0;
}
