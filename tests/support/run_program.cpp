/*
 * Forks and executes the built program with a chosen directory, environment, user and file size
 * limit, and gives tests its process id or its finished result. The starting functions share spawn
 * and differ in where standard output goes, which a callable run in the child decides. A started
 * process stays a child of the test until waitpid collects it, so its id is good for the waiting
 * and killing functions up to then.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace quendril::testing {

namespace {

// Of the test's own environment only PATH is passed on, so settings such as HOME reach the program
// only through the options.
std::vector<std::string> clean_environment(const ProgramOptions& options) {
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

namespace {

// The program for a run as another user: the build's own may lie below a directory only its
// owner can enter (a clone in /root), so such runs start a copy that every user can reach.
const std::string& binary_for_others() {
    // Made once a process, and removed as the process ends.
    struct Copy {
        std::string directory;
        // The build's own path stands until the copy is complete and open to all, and is used if a
        // step fails.
        std::string path = QUENDRIL_BINARY;
        Copy() {
            char pattern[] = "/tmp/quendril-binary-XXXXXX";
            if (::mkdtemp(pattern) == nullptr) return;
            // Stored before copying, so that the destructor removes the directory after a failed
            // copy too.
            directory = pattern;
            const std::string copy = directory + "/quendril";
            std::error_code error;
            std::filesystem::copy_file(QUENDRIL_BINARY, copy, error);
            // mkdtemp makes the directory with mode 0700, which would keep the other user out.
            if (!error && ::chmod(directory.c_str(), 0755) == 0 &&
                ::chmod(copy.c_str(), 0755) == 0) {
                path = copy;
            }
        }
        ~Copy() {
            std::error_code error;
            if (!directory.empty()) std::filesystem::remove_all(directory, error);
        }
    };
    static const Copy copy;
    return copy.path;
}

// Forks the program in directory with standard input from /dev/null and standard output on
// the descriptor that open_output gives in the child.
template <class OpenOutput>
int spawn(const std::string& directory, const ProgramOptions& options, OpenOutput open_output,
          const std::string& error_file = "") {
    // The copy is made here, before the fork, so that it belongs to the test process and serves
    // later runs as well.
    std::vector<std::string> args = {options.user >= 0 ? binary_for_others() : QUENDRIL_BINARY};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> env = clean_environment(options);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        // The output is opened before chdir, so a relative path counts from the test's directory;
        // error_file is opened after it and counts from the program's. Both are opened before the
        // change of user, with the test's rights.
        const int out = open_output();
        if (in < 0 || out < 0 || chdir(directory.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        if (!error_file.empty()) {
            const int err = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0) _exit(127);
            dup2(err, 2);
        }
        if (options.file_size_limit >= 0) {
            // Soft and hard limit are the same. The limit covers standard output when that is a
            // file: with 0, not one byte can be written there.
            rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.user >= 0) {
            const auto id = static_cast<uid_t>(options.user);
            // The user id changes last, since the right to change groups goes with it. A failed
            // step ends the child rather than run the program with the wrong rights.
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the destructors of static objects, so a child that fails does not remove the
        // copy the test still uses.
        _exit(127);
    }
    return child;
}

}  // namespace

int start_program(const std::string& directory, const std::string& output_file,
                  const ProgramOptions& options) {
    return spawn(
        directory, options,
        [&] { return open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); },
        options.errors_file);
}

int start_program_piped(const std::string& directory, int& output_fd,
                        const ProgramOptions& options) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = spawn(directory, options, [&] {
        // With the read end open in the child too, the program would not notice the test closing
        // its own.
        close(ends[0]);
        return ends[1];
    });
    // The test's write end must go, or reading output_fd would not come to an end when the program
    // does.
    close(ends[1]);
    output_fd = ends[0];
    return child;
}

int wait_for_program(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool program_running(int pid) {
    int status = 0;
    // 0 means still running. A child that has ended is collected by this call, and its status is
    // not kept.
    return waitpid(pid, &status, WNOHANG) == 0;
}

void kill_program(int pid) {
    kill(pid, SIGKILL);
}

ProgramRun run_program(const std::string& directory, const ProgramOptions& options) {
    // Files take output of any length without a reader, so the program can be waited for first and
    // read afterwards. The directory must last until both are read.
    const TempDir scratch;
    const std::string output_file = scratch.file("stdout");
    const pid_t child = spawn(
        directory, options,
        [&] { return open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); },
        scratch.file("stderr"));
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ProgramRun run;
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = read_file(output_file);
    run.errors = read_file(scratch.file("stderr"));
    return run;
}

}  // namespace quendril::testing
