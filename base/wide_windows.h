// UTF-8 text to and from the UTF-16 text of the Windows W functions (Windows builds only).
#pragma once

#include <string>
#include <string_view>

namespace quillon::base {

// Invalid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view utf8);

// False, with out emptied, when wide holds an unpaired surrogate (it has no UTF-8 form).
bool NarrowExact(std::wstring_view wide, std::string& out);

}  // namespace quillon::base
