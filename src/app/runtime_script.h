#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirtal {

// Where the page loads the shell's runtime from.
inline constexpr std::string_view kRuntimePath = "/__mirtal/runtime.js";

// The runtime script for a page bound to these methods: window.mirtal.app.<Method>(...args)
// returning a Promise of the result, window.mirtal.on(event, fn) (a late listener gets the
// latest payload at once) and window.mirtal.clipboard.write(text).
std::string runtimeScript(const std::vector<std::string>& methodNames);

// The page with the runtime's <script> tag placed before its own scripts, so that
// window.mirtal exists when they run.
std::string withRuntime(std::string_view html);

}  // namespace mirtal
