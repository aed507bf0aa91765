// The built program run as a Windows operator's scheduled task runs it: CreateProcessW in the
// board directory, standard input from NUL, standard output and standard error to files, and
// no console (a console of its own outlives a killed program under Wine, and holds the test's
// own output open).

#include "support/run_program.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/windows/win32.hpp"
#include "support/temp_dir.hpp"
#include "support/windows/wine.hpp"

namespace quendril::testing {

namespace {

std::wstring wide(const std::string& utf8) {
    std::wstring out;
    if (!win32::wide_of(utf8, out)) throw std::runtime_error("no UTF-8: " + utf8);
    return out;
}

std::wstring system_path_of(const std::string& path) {
    std::wstring out;
    if (!win32::system_path(path, out)) throw std::runtime_error("no UTF-8: " + path);
    return out;
}

// One argument as the C library of the child splits the command line again.
void add_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The environment block of the child: what the system's own libraries need, and the options'.
std::wstring environment_block(const ProgramOptions& options) {
    std::wstring block;
    for (const char* name : {"PATH", "SystemRoot", "SystemDrive", "TEMP", "TMP", "WINDIR"}) {
        if (const char* value = std::getenv(name)) {
            block += wide(name) + L"=" + wide(value) + L'\0';
        }
    }
    for (const auto& [name, value] : options.environment) {
        block += wide(name) + L"=" + wide(value) + L'\0';
    }
    block += L'\0';
    return block;
}

HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const std::wstring name = path.empty() ? std::wstring(L"NUL") : system_path_of(path);
    const HANDLE file =
        ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    return file;
}

// The test's own standard error, for a program that start_program starts, as on POSIX hosts:
// the program's report alone goes to the output. NUL when the test has none.
HANDLE errors_of_the_test() {
    HANDLE copy = nullptr;
    const HANDLE own = ::GetStdHandle(STD_ERROR_HANDLE);
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
        return copy;
    }
    return inheritable_file("", GENERIC_WRITE, OPEN_EXISTING);
}

// The processes started and not yet waited for, by process id; and those killed.
std::mutex processes_mutex;
std::map<int, HANDLE> processes;
std::set<int> killed;

int spawn(const std::string& directory, const ProgramOptions& options, HANDLE output,
          HANDLE errors) {
    if (options.file_size_limit >= 0 || options.user >= 0) {
        throw std::runtime_error("a file size limit and another user need a POSIX host");
    }
    std::wstring line;
    add_argument(line, wide(QUENDRIL_BINARY));
    for (const std::string& argument : options.arguments) add_argument(line, wide(argument));
    std::wstring environment = environment_block(options);
    const HANDLE input = inheritable_file("", GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    PROCESS_INFORMATION process{};
    const std::wstring binary = wide(QUENDRIL_BINARY);
    const std::wstring in_directory = system_path_of(directory);
    DWORD error = ERROR_SUCCESS;
    const auto start = [&] {
        std::wstring command_line = line;
        const bool started =
            ::CreateProcessW(binary.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, environment.data(),
                             in_directory.c_str(), &startup, &process) != 0;
        error = started ? ERROR_SUCCESS : ::GetLastError();
        return started;
    };
    // Under Wine a new process now and then ends at its very start, before Wine has made it a
    // Windows process, and CreateProcessW then fails with its end: the program's own code
    // never ran (a program that cannot load is a process made, that ends with its status).
    // Such a start is Wine's, outside the program: it is made once more, said on standard
    // error; a second failure fails the test.
    bool started = start();
    if (!started && running_under_wine()) {
        std::fprintf(stderr,
                     "Wine ended the program at its start (CreateProcessW failed: %lu); "
                     "started once more\n",
                     static_cast<unsigned long>(error));
        started = start();
    }
    ::CloseHandle(input);
    if (!started) throw std::runtime_error("CreateProcessW failed: " + std::to_string(error));
    ::CloseHandle(process.hThread);
    const int pid = static_cast<int>(process.dwProcessId);
    const std::lock_guard<std::mutex> guard(processes_mutex);
    processes[pid] = process.hProcess;
    return pid;
}

HANDLE process_of(int pid) {
    const std::lock_guard<std::mutex> guard(processes_mutex);
    const auto found = processes.find(pid);
    return found == processes.end() ? nullptr : found->second;
}

}  // namespace

int start_program(const std::string& directory, const std::string& output_file,
                  const ProgramOptions& options) {
    const HANDLE output = inheritable_file(output_file, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE errors = options.errors_file.empty()
                              ? errors_of_the_test()
                              : inheritable_file(options.errors_file, GENERIC_WRITE, CREATE_ALWAYS);
    const int pid = spawn(directory, options, output, errors);
    ::CloseHandle(output);
    ::CloseHandle(errors);
    return pid;
}

int start_program_piped(const std::string& directory, int& output_fd,
                        const ProgramOptions& options) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("no pipe");
    // Only the child's end is inherited.
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const HANDLE errors = errors_of_the_test();
    const int pid = spawn(directory, options, write_end, errors);
    ::CloseHandle(write_end);
    ::CloseHandle(errors);
    output_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    return pid;
}

int wait_for_program(int pid) {
    const HANDLE process = process_of(pid);
    if (process == nullptr) return -1;
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    const bool got = ::GetExitCodeProcess(process, &code) != 0;
    ::CloseHandle(process);
    const std::lock_guard<std::mutex> guard(processes_mutex);
    processes.erase(pid);
    const bool was_killed = killed.erase(pid) > 0;
    return got && !was_killed ? static_cast<int>(code) : -1;
}

bool program_running(int pid) {
    const HANDLE process = process_of(pid);
    return process != nullptr && ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

void kill_program(int pid) {
    const HANDLE process = process_of(pid);
    if (process == nullptr) return;
    if (::TerminateProcess(process, 137)) {
        const std::lock_guard<std::mutex> guard(processes_mutex);
        killed.insert(pid);
    }
}

ProgramRun run_program(const std::string& directory, const ProgramOptions& options) {
    const TempDir scratch;
    const HANDLE output = inheritable_file(scratch.file("stdout"), GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE errors = inheritable_file(scratch.file("stderr"), GENERIC_WRITE, CREATE_ALWAYS);
    const int pid = spawn(directory, options, output, errors);
    ::CloseHandle(output);
    ::CloseHandle(errors);
    ProgramRun run;
    run.exit_status = wait_for_program(pid);
    run.output = read_file(scratch.file("stdout"));
    run.errors = read_file(scratch.file("stderr"));
    return run;
}

}  // namespace quendril::testing
