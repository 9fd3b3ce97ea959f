// Platform part of private_test.cpp: how a test tells who besides the process's user can open a file.
#pragma once

#include <string>

namespace quillon::cmd::privatetest {

// Why path is open to others than the process's user; empty when it is not. POSIX: its permission bits are
// not 0600 (0700 for a folder); Windows: its DACL lets in someone besides the user, SYSTEM and the
// Administrators (under Wine the DACL is rebuilt from the Unix mode, so this reads that).
std::string openToOthers(const std::string& path, bool folder);

// Lets everyone read the existing file at path, as files made with the defaults of earlier versions could be.
void openToEveryone(const std::string& path);

// For its lifetime, the defaults that let in the most: POSIX: umask 0, so that nothing but the modes the
// scanner asks for narrows what it creates; Windows: nothing to change.
class permissiveDefaults {
 public:
  permissiveDefaults();
  ~permissiveDefaults();
  permissiveDefaults(const permissiveDefaults&) = delete;
  permissiveDefaults& operator=(const permissiveDefaults&) = delete;

 private:
  unsigned saved_ = 0;
};

}  // namespace quillon::cmd::privatetest
