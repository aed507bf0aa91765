#include "platform/environment.hpp"

#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <cstdlib>
#include <thread>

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

int usable_processors() {
#if defined(__linux__)
    // A run started under taskset or a cgroup's cpuset sees only the processors it may use.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : static_cast<int>(count);
}

}  // namespace quendril
