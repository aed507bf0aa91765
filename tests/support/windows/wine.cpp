#include "support/windows/wine.hpp"

#include "platform/windows/win32.hpp"

namespace quendril::testing {

bool running_under_wine() {
    // Wine's system library has a call of its own that Windows' lacks.
    const HMODULE system = ::GetModuleHandleW(L"ntdll.dll");
    return system != nullptr && ::GetProcAddress(system, "wine_get_version") != nullptr;
}

}  // namespace quendril::testing
