// The C library's text for an errno value. Internal to base: each platform's file supplies it.
#pragma once

#include <string>

namespace quillon::base {

// The message the C library has for errnum; "errno N" when it has none.
std::string ErrnoText(int errnum);

}  // namespace quillon::base
