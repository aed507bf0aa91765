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

// A failed operation: carries the error number; what() gives its fixed text. When the host
// refused the operation, also the host's errno value and the file it was done on, for the
// operator's run log.
class RunError : public std::exception {
  public:
    explicit RunError(int number) : number_(number) {}
    RunError(int number, int host_error, std::string file)
        : number_(number), host_error_(host_error), file_(std::move(file)) {}
    int number() const { return number_; }
    // The host's errno value behind the failure; 0 when the program refused on its own.
    int host_error() const { return host_error_; }
    // The host path or DOS name of the file the failing operation was on; empty when none.
    const std::string& file() const { return file_; }
    const char* what() const noexcept override;

  private:
    int number_;
    int host_error_ = 0;
    std::string file_;
};

// Throws RunError(number).
[[noreturn]] void raise_error(int number);

}  // namespace quendril
