#include "platform/environment.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quendril {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

int change_directory(const std::string& path) {
    return ::chdir(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace quendril
