#include "support/run_program.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quendril::testing {

namespace {

std::vector<std::string> clean_environment(const ProgramOptions& options) {
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

int start_program(const std::string& directory, const std::string& output_file,
                  const ProgramOptions& options) {
    std::vector<std::string> args = {QUENDRIL_BINARY};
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
        const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || chdir(directory.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        if (options.file_size_limit >= 0) {
            rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

ProgramRun run_program(const std::string& directory, const ProgramOptions& options) {
    const std::string output_file = make_scratch_directory() + "/stdout";
    const pid_t child = start_program(directory, output_file, options);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ProgramRun run;
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = read_file(output_file);
    remove_tree(std::filesystem::path(output_file).parent_path().string());
    return run;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::string paths_record(const std::string& data_path) {
    std::string record(360, '\0');
    std::string field = data_path;
    if (field.size() < 40) field.resize(40, ' ');
    record.replace(80, 40, field.substr(0, 40));
    return record;
}

std::string make_scratch_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quendril-run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string copy_demo_board() {
    const std::string board = make_scratch_directory();
    std::filesystem::copy(std::string(QUENDRIL_SOURCE_DIR) + "/examples/bbs", board,
                          std::filesystem::copy_options::recursive);
    return board;
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace quendril::testing
