// The least any run must do on a board, as a command to time beside it: reads every input file
// whole (one that does not exist counts as empty), writes a new file of the given size beside the first one in writes of 1 MiB, makes it
// durable and renames it over the first input, then syncs the directory.
//   floor_tool <output-bytes> <input> [input ...]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output-bytes> <input> [input ...]\n", argv[0]);
        return 2;
    }
    const long long output_bytes = std::atoll(argv[1]);
    std::vector<char> piece(1 << 20, 'x');
    for (int i = 2; i < argc; ++i) {
        const int in = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (in < 0) continue;  // a log the board does not have yet
        while (read(in, piece.data(), piece.size()) > 0) {
        }
        close(in);
    }
    const std::string target = argv[2];
    const std::string temporary = target + ".floor";
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return 1;
    for (long long left = output_bytes; left > 0;) {
        const auto want = static_cast<std::size_t>(left < 1 << 20 ? left : 1 << 20);
        const ssize_t done = write(out, piece.data(), want);
        if (done <= 0) return 1;
        left -= done;
    }
    if (fsync(out) != 0 || close(out) != 0) return 1;
    if (rename(temporary.c_str(), target.c_str()) != 0) return 1;
    const std::size_t slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash);
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}
