#pragma once
// The process: its environment variables, and who it is.

#include <string>

namespace quendril {

// The value of an environment variable; empty when it is not set.
std::string environment_value(const char* name);

// The user the process acts for, as FileStatus::owner gives owners; 0 is the superuser.
unsigned effective_user();

// This process as "pid@host": what a lock file says about the one holding it.
std::string process_tag();

// How many processors this process may run on now (those its affinity allows, where the host
// has one); at least 1.
int usable_processors();

}  // namespace quendril
