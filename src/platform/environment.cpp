#include "platform/environment.hpp"

#include <unistd.h>

#include <cstdlib>

namespace quendril {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

unsigned effective_user() {
    return static_cast<unsigned>(::geteuid());
}

std::string process_tag() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::to_string(::getpid()) + "@" + host;
}

}  // namespace quendril
