// The yardstick of the walk benchmarks: find -printf over a tree, output discarded (POSIX only).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace quillon::bench {

// Runs find over dir, printing path, size, time and mode of every entry to /dev/null, and waits for it.
inline void RunFindPrintf(const std::string& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string path = dir;
  char* argv[] = {const_cast<char*>("/usr/bin/find"), path.data(), const_cast<char*>("-printf"),
                  const_cast<char*>("%p %s %T@ %m\n"), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace quillon::bench
