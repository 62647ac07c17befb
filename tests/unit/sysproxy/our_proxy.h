#pragma once

#include <string_view>

namespace mirtal::testing {

// The address the client points the system's proxy settings at in these tests.
inline constexpr std::string_view kOurProxy = "127.0.0.1:10809";

}  // namespace mirtal::testing
