// The release version of the programs, set once in the top-level CMakeLists.txt.
#pragma once

#include <string_view>

namespace quillon::base {

// "major.minor.patch", as the packages are named.
std::string_view Version();

}  // namespace quillon::base
