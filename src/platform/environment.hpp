#pragma once
// The process's environment: its variables and its working directory.

#include <string>

namespace quendril {

// The value of an environment variable; empty when it is not set.
std::string environment_value(const char* name);

// Makes path the process's working directory, as a shell's cd does. 0 or the host's errno value.
int change_directory(const std::string& path);

}  // namespace quendril
