#pragma once
// The numbered run-time errors: every failing operation throws RunError.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace quendril {

// Error numbers used across the program.
namespace err {
inline constexpr int illegal_function_call = 5;
inline constexpr int overflow = 6;
inline constexpr int out_of_memory = 7;
inline constexpr int division_by_zero = 11;
inline constexpr int type_mismatch = 13;
inline constexpr int out_of_string_space = 14;
inline constexpr int string_formula_too_complex = 16;
inline constexpr int bad_file_name_or_number = 52;
inline constexpr int file_not_found = 53;
inline constexpr int bad_file_mode = 54;
inline constexpr int file_already_open = 55;
inline constexpr int device_io_error = 57;
inline constexpr int bad_record_length = 59;
inline constexpr int disk_full = 61;
inline constexpr int input_past_end = 62;
inline constexpr int bad_record_number = 63;
inline constexpr int bad_file_name = 64;
inline constexpr int too_many_files = 67;
inline constexpr int device_unavailable = 68;
inline constexpr int permission_denied = 70;
inline constexpr int disk_not_ready = 71;
inline constexpr int disk_media_error = 72;
inline constexpr int advanced_feature_unavailable = 73;
inline constexpr int path_file_access_error = 75;
inline constexpr int path_not_found = 76;
inline constexpr int string_space_corrupt = 0x9000;
inline constexpr int out_of_stack_space = 0x9007;
inline constexpr int requires_dos_2_10 = 0x9800;
inline constexpr int out_of_memory_at_start = 0x9802;
}  // namespace err

// The fixed text of an error number; "Unprintable error" for a number without one.
std::string_view error_text(int number);

// What a failing operation was doing to its file, for the operator's account of the failure.
enum class Operation {
    None,           // not said (the program's own finding, or an operation of no file)
    Open,
    Read,
    Write,
    Sync,
    Rename,
    DirectorySync,
    Lease,
    Lock,
    Remove,
    Cut,            // a file shortened
    Look,           // its status or its entry looked at
};

// The operation's word in the run log ("open", "directory-sync", ...); "" for None.
std::string_view operation_name(Operation operation);

// A failed operation: carries the error number, and for a failure the host reported, the
// host's own error (an errno value) and the file it was about; what() gives the fixed text.
class RunError : public std::exception {
  public:
    explicit RunError(int number, int host_error = 0, std::string file = {},
                      Operation operation = Operation::None, std::string detail = {})
        : number_(number),
          host_error_(host_error),
          file_(std::move(file)),
          operation_(operation),
          detail_(std::move(detail)) {}
    int number() const { return number_; }
    // 0 when the failure was the program's own finding.
    int host_error() const { return host_error_; }
    // The host path of the file the failing operation was on; empty when none.
    const std::string& file() const { return file_; }
    // What was being done to the file; None when not said.
    Operation operation() const { return operation_; }
    // More the operator needs to know, in words (who holds a file, a line's number and
    // length); empty when there is nothing more.
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override;

  private:
    int number_;
    int host_error_;
    std::string file_;
    Operation operation_;
    std::string detail_;
};

// Throws RunError(number).
[[noreturn]] void raise_error(int number);

// Throws RunError(number) with the host's error and the file it was about.
[[noreturn]] void raise_error(int number, int host_error, const std::string& file);

// Throws RunError(number) with the host's error, the file and what was being done to it.
[[noreturn]] void raise_error(int number, int host_error, const std::string& file,
                              Operation operation, std::string detail = {});

}  // namespace quendril
