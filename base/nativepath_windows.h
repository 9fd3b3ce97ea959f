// The path rules of the platform being built. Included only at the end of paths.h, which declares them.
#pragma once

namespace quillon::base {
namespace nativepath = winpath;
}  // namespace quillon::base
