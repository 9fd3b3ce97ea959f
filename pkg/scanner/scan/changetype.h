// What the walker found out about one entry. The numbers are stored in the transaction log, so they never change.
#pragma once

#include <cstdint>

namespace quillon::scan {

enum class ChangeType : int {
  Added = 0,
  Modified = 1,
  Deleted = 2,
  CrossRename = 3,  // the entry changed between file and folder
  Failed = 4,
  AgeUpdation = 5,  // a folder age to record; never handed out
  IdentityUpdation = 6,  // the file identifier of an unchanged entry whose row has none; never handed out
  NoChange = 9,
};

// The age of a folder whose contents must always be listed again.
inline constexpr int64_t MaxAge = 9223372036854775807;

}  // namespace quillon::scan
