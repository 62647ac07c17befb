#pragma once

#include <string_view>

namespace mirtal {

// Whether the text is a literal IPv4 or IPv6 address of this computer's loopback
// (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6). Host names and anything else that is
// not a plain address are not.
bool isLoopbackAddress(std::string_view text);

}  // namespace mirtal
