/*
 * Runs the fault handler for real and reads back what it logged. PanicHandler ends the process, so
 * the two fatal cases run in a child through EXPECT_EXIT, and the parent opens the log after the
 * child is gone. The path is chosen before the fork, so both name the same file. The last case
 * runs in the test process itself.
 */
#include "pkg/panichandler/panichandler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logger/level/level.h"
#include "base/tempdir.h"

// Exported (the test links with -rdynamic) so the traceback can name it.
extern "C++" __attribute__((noinline)) void quillonPanicTestThrowingTask() {
  throw std::runtime_error("disk walk exploded");
}

namespace quillon::panichandler {
namespace {

// A file that cannot be opened reads as "", so the calm case holds whether or not a log file was
// created.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void useLogFile(const std::string& path) {
  auto logger = std::make_shared<level::FileLogger>();
  logger->SetLogfile(path);
  level::SetLogger(logger);
}

// The death tests fork (gtest's default style): the child keeps the parent's temp folder, and the parent
// has no other threads at that point.
class PanicHandlerTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
};

TEST_F(PanicHandlerTest, UncaughtExceptionInATaskLogsPanicAndTracebackAndExits1) {
  const std::string log = dir_.sub("panic.log");
  EXPECT_EXIT(
      {
        useLogFile(log);
        Install();
        std::thread t([] { quillonPanicTestThrowingTask(); });
        t.join();
      },
      ::testing::ExitedWithCode(1), "");
  const std::string text = readFile(log);
  EXPECT_NE(text.find("level=error ts="), std::string::npos) << text;
  // The newline straight after the closing quote proves that Panic is the last pair of its record.
  EXPECT_NE(text.find(" Panic=\"disk walk exploded\"\n"), std::string::npos) << text;
  const auto tb = text.find(" Traceback=\"#0 ");
  ASSERT_NE(tb, std::string::npos) << text;
  // Searched from tb on, so that only the traceback can satisfy it.
  EXPECT_NE(text.find("quillonPanicTestThrowingTask", tb), std::string::npos)
      << "the stack is taken where the exception was thrown:\n"
      << text;
}

// Under the default action the child would die by the signal; exit code 1 shows that the handler
// took over.
TEST_F(PanicHandlerTest, FatalSignalIsAPanicToo) {
  const std::string log = dir_.sub("sig.log");
  EXPECT_EXIT(
      {
        useLogFile(log);
        Install();
        std::thread t([] { std::raise(SIGSEGV); });
        t.join();
      },
      ::testing::ExitedWithCode(1), "");
  const std::string text = readFile(log);
  EXPECT_NE(text.find("Panic=\"signal "), std::string::npos) << text;
  EXPECT_NE(text.find("Traceback=\"#0 "), std::string::npos) << text;
}

TEST_F(PanicHandlerTest, ATaskThatEndsNormallyLeavesNoTrace) {
  const std::string log = dir_.sub("calm.log");
  useLogFile(log);
  Install();
  std::thread t([] {});
  t.join();
  level::SetLogger(nullptr);
  EXPECT_EQ(readFile(log), "");
}

}  // namespace
}  // namespace quillon::panichandler
