#pragma once

// The small text helpers of the instance's rights log lines and status texts.

#include <string>
#include <string_view>

namespace velmora::rights::instance_log {

inline const char* Bool(bool value) { return value ? "true" : "false"; }

inline std::string Text(std::string_view text) { return std::string(text); }

}  // namespace velmora::rights::instance_log
