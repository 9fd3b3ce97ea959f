// The decoder's two readers one at a time, for the tests that hold the simdjson reader against the SAX
// reader, which defines the decoding rules, on generated bodies.
#pragma once

#include <string_view>

#include "base/error.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd::wireinternal {

// Reads body on simdjson alone. True when that reader took the body (out then holds what readRequest gives);
// false when it leaves the body to the SAX reader (out is then unspecified). Thread-safe.
template <typename T>
bool readSimdOnly(std::string_view body, T& out);

// Reads body on the SAX reader alone, with readRequest's result and error. Thread-safe.
template <typename T>
base::Error readSaxOnly(std::string_view body, T& out);

}  // namespace quillon::cmd::wireinternal
