#pragma once
// The process's environment variables.

#include <string>

namespace quendril {

// The value of an environment variable; empty when it is not set.
std::string environment_value(const char* name);

}  // namespace quendril
