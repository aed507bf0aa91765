#include "platform/environment.hpp"

#include <cstdlib>

namespace quendril {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace quendril
