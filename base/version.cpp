#include "base/version.h"

namespace quillon::base {

// Given to this file alone by the build, so that a new version recompiles nothing else.
std::string_view Version() { return QUILLON_VERSION; }

}  // namespace quillon::base
