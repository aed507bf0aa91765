/*
 * Turns error numbers and operations into fixed words and throws RunError for callers. The
 * raise_error overloads differ only in how much of the failure they record. The exception stores
 * the number, not its text: what() looks that up through error_text when asked.
 */
#include "errors/run_error.hpp"

namespace quendril {

namespace {
struct ErrorEntry {
    int number;
    const char* text;
};

// Searched from the top by number, so order is free while numbers stay unique. Texts may repeat: 7
// and 0x9802 both read "Out of memory", so a text does not identify its number.
constexpr ErrorEntry error_table[] = {
    {err::illegal_function_call, "Illegal function call"},
    {err::overflow, "Overflow"},
    {err::out_of_memory, "Out of memory"},
    {err::division_by_zero, "Division by zero"},
    {err::type_mismatch, "Type mismatch"},
    {err::out_of_string_space, "Out of string space"},
    {err::string_formula_too_complex, "String formula too complex"},
    {err::bad_file_name_or_number, "Bad file name or number"},
    {err::file_not_found, "File not found"},
    {err::bad_file_mode, "Bad file mode"},
    {err::file_already_open, "File already open"},
    {err::device_io_error, "Device I/O error"},
    {err::bad_record_length, "Bad record length"},
    {err::disk_full, "Disk full"},
    {err::input_past_end, "Input past end of file"},
    {err::bad_record_number, "Bad record number"},
    {err::bad_file_name, "Bad file name"},
    {err::too_many_files, "Too many files"},
    {err::device_unavailable, "Device unavailable"},
    {err::permission_denied, "Permission denied"},
    {err::disk_not_ready, "Disk not ready"},
    {err::disk_media_error, "Disk-media error"},
    {err::advanced_feature_unavailable, "Advanced feature unavailable"},
    {err::path_file_access_error, "Path/File access error"},
    {err::path_not_found, "Path not found"},
    {err::string_space_corrupt, "String space corrupt"},
    {err::out_of_stack_space, "Out of stack space"},
    {err::requires_dos_2_10, "Requires DOS 2.10 or later"},
    {err::out_of_memory_at_start, "Out of memory"},
};
}  // namespace

std::string_view error_text(int number) {
    for (const auto& entry : error_table) {
        if (entry.number == number) return entry.text;
    }
    // Reached when no entry matches, as for 58.
    return "Unprintable error";
}

std::string_view operation_name(Operation operation) {
    switch (operation) {
        case Operation::None: return "";
        case Operation::Open: return "open";
        case Operation::Read: return "read";
        case Operation::Write: return "write";
        case Operation::Sync: return "sync";
        case Operation::Rename: return "rename";
        case Operation::DirectorySync: return "directory-sync";
        case Operation::Lease: return "lease";
        case Operation::Lock: return "lock";
        case Operation::Remove: return "remove";
        case Operation::Cut: return "cut";
        case Operation::Look: return "look";
    }
    // Reached only by a value outside the enumerators; with no default label above, compilers can
    // warn when a new one lacks its case.
    return "";
}

const char* RunError::what() const noexcept {
    // data() works as a C string because error_text returns views of whole literals, which end in
    // a null and outlive the exception. The lookup allocates nothing, which suits noexcept.
    return error_text(number_).data();
}

void raise_error(int number) {
    // The constructor's defaults fill the rest: host error 0, empty file and detail,
    // Operation::None.
    throw RunError(number);
}

void raise_error(int number, int host_error, const std::string& file) {
    throw RunError(number, host_error, file);
}

void raise_error(int number, int host_error, const std::string& file, Operation operation,
                 std::string detail) {
    // file is copied into the exception, so the caller's string may go away during unwinding;
    // detail is already this function's own and is moved.
    throw RunError(number, host_error, file, operation, std::move(detail));
}

}  // namespace quendril
