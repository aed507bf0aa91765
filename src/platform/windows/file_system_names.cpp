// The names of entries as the Windows host file system gives them to the system: a name in a
// held directory, the devices every directory has, and the second names of replacements.

#include <cerrno>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/host_paths.hpp"
#include "platform/windows/file_system_internal.hpp"

namespace quendril::win32 {

namespace {

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// An entry's name as the system's native calls take it, after what the Windows calls do to a
// name: trailing dots and blanks are dropped ("CALLERS." is CALLERS), and "." is the directory
// itself (an empty name). A host path given with backslashes ("C:\\BBS", as Windows users
// write them) reaches the resolver as one name: its parts are walked by the system, which
// follows a link among them as the Windows calls do; the last part is the entry.
int entry_name(const std::string& name, std::wstring& wide) {
    std::wstring given;
    if (!win32::wide_of(name, given)) return EILSEQ;
    std::vector<std::wstring> parts;
    for (std::size_t start = 0; start <= given.size();) {
        std::size_t end = start;
        while (end < given.size() && !is_separator(given[end])) ++end;
        std::wstring part = given.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (parts.empty()) return EINVAL;  // above the directory: not one of its entries
            parts.pop_back();
            continue;
        }
        while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
        if (part.empty()) return ENOENT;
        parts.push_back(std::move(part));
    }
    wide.clear();
    for (const std::wstring& part : parts) {
        if (!wide.empty()) wide += L'\\';
        wide += part;
    }
    // The system counts a name's bytes in 16 bits.
    return wide.size() * sizeof(wchar_t) > 0xFFFE ? ENAMETOOLONG : 0;
}

// The last part of an entry's name, and what comes before it (with its separator).
std::wstring last_part_of(const std::wstring& name) {
    return name.substr(name.find_last_of(L'\\') + 1);
}

std::wstring parts_before_last_of(const std::wstring& name) {
    const std::size_t separator = name.find_last_of(L'\\');
    return separator == std::wstring::npos ? std::wstring() : name.substr(0, separator + 1);
}

bool is_digit_one_to_nine(wchar_t c) {
    return c >= L'1' && c <= L'9';
}

// The device a name stands for in every directory, as the Windows calls read it ("NUL",
// "nul.txt", "COM1"): the device's own name, or empty for an ordinary name.
std::wstring device_of(const std::wstring& name) {
    const std::wstring last = last_part_of(name);
    std::wstring base = last.substr(0, last.find_first_of(L".:"));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL") return base;
    if (base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0) &&
        is_digit_one_to_nine(base[3])) {
        return base;
    }
    return std::wstring();
}

}  // namespace

// A second name for the entry name, of the form the leftovers of a replacement have ("." +
// name + "." and 8 letters), which the next run removes should this one end before it does.
std::wstring second_name_of(const std::wstring& name) {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 61);
    std::wstring second = parts_before_last_of(name) + L"." + last_part_of(name) + L".";
    const std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < 8; ++i) {
        const int k = pick(random);
        second += static_cast<wchar_t>(k < 26   ? L'A' + k
                                       : k < 52 ? L'a' + (k - 26)
                                                : L'0' + (k - 52));
    }
    return second;
}

int entry_of(FileHandle directory, const std::string& name, Entry& entry) {
    entry.directory = table().find(directory, true);
    if (entry.directory == nullptr) return EBADF;
    if (const int error = entry_name(name, entry.name); error != 0) return error;
    entry.device = device_of(entry.name);
    return 0;
}

// The path of the directory that holds the entry, for its volume's serial number.
std::string directory_path_of(const Entry& entry) {
    std::wstring before = parts_before_last_of(entry.name);
    if (before.empty()) return entry.directory->path;
    before.pop_back();
    return join_path(entry.directory->path, win32::host_path_of(before));
}

std::string path_of(const Entry& entry) {
    return entry.name.empty() ? entry.directory->path
                              : join_path(entry.directory->path, win32::host_path_of(entry.name));
}

}  // namespace quendril::win32
