// Writes a board directory with large, realistic logs for the whole-run benchmarks:
//   generate_logs_tool <board-dir> <kind> <lines> [seed]
// Every line is 95 characters before its CR LF, as the board writes its slots, so that a run's
// output is as large as its input. kind is one of
//   sort     a NETCALLS.LST of <lines> net calls in no particular order of their keys (column 3
//            on) and a CALLERS.LST of a few calls;
//   split    a CALLERS.LST of <lines> lines: net calls, an empty line now and then and 300 kept
//            calls spread over it (fewer than the 500 at which the split stops, so that it
//            reads the log to its end and moves all but those); no NETCALLS.LST;
//   nightly  a NETCALLS.LST of <lines> net calls already sorted, as an earlier run left it, and
//            a CALLERS.LST of 1,000 new calls;
//   mixed    both logs of <lines> lines: the split board's caller log and the sort board's
//            net-call log.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr std::size_t line_width = 95;
constexpr long kept_calls = 300;

// A caller line: the call number from column 3, date, time and speed to column 28, the caller's
// name to column 55, then a net address (for a net call) or a town, and the node's remarks.
std::string call_line(std::mt19937_64& random, long number, bool net) {
    static const char* names[] = {"MARGIT HOLLANDER", "ORBIKNET HUB EAST", "DEXTER PALLISER",
                                  "NIGHT OWL MAILER", "ODA KRISTIANSEN",   "SYSOP RELAY"};
    static const char* remarks[] = {"mail 3 files 0", "echo 12 up 1", "files 2 down 5",
                                    "mail 0 echo 40"};
    char head[64];
    std::snprintf(head, sizeof head, "  %-8ld 12/%02d %02d:%02d %4d", number,
                  static_cast<int>(random() % 28 + 1), static_cast<int>(random() % 24),
                  static_cast<int>(random() % 60), 2400);
    std::string line(head);
    line.resize(28, ' ');
    std::string name = names[random() % 6];
    name.resize(27, ' ');
    line += name;
    std::string where = net ? "@1:" + std::to_string(random() % 900) + "/" +
                                  std::to_string(random() % 99)
                            : std::string("Rochester, MN");
    where.resize(20, ' ');
    line += where;
    line += "node " + std::to_string(random() % 8 + 1) + " " + remarks[random() % 4];
    line.resize(line_width, ' ');
    return line;
}

void write_paths_record(const std::filesystem::path& board) {
    std::filesystem::create_directories(board / "DATA");
    std::string record(360, '\0');
    std::string path = "DATA";
    path.resize(40, ' ');
    record.replace(80, 40, path);
    std::ofstream(board / "SYSPATHS.CFG", std::ios::binary) << record;
}

// Writes lines made by make(i) for i in [0, count), a megabyte at a time.
template <class Make>
bool write_log(const std::filesystem::path& file, long count, Make make) {
    std::ofstream log(file, std::ios::binary);
    std::string out;
    for (long i = 0; i < count; ++i) {
        out += make(i);
        out += "\r\n";
        if (out.size() > (1 << 20)) log << out, out.clear();
    }
    log << out;
    return static_cast<bool>(log);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <board-dir> sort|split|nightly|mixed <lines> [seed]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path board = argv[1];
    const std::string kind = argv[2];
    const long lines = std::atol(argv[3]);
    std::mt19937_64 random(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
    write_paths_record(board);
    const std::filesystem::path callers = board / "DATA" / "CALLERS.LST";
    const std::filesystem::path netcalls = board / "DATA" / "NETCALLS.LST";

    // The split board's caller log: net calls, an empty line now and then, and kept calls
    // evenly spread, never more than kept_calls of them.
    const auto split_line = [&](long count) {
        const long kept_every = count > kept_calls ? count / kept_calls + 1 : 10;
        return [&random, kept_every](long i) {
            if (i % kept_every == kept_every / 2) return call_line(random, 500000 + i, false);
            if (random() % 50 == 0) return std::string();
            return call_line(random, 500000 + i, true);
        };
    };
    const auto unsorted_net = [&](long) {
        return call_line(random, static_cast<long>(random() % 10000000), true);
    };
    bool ok = true;
    if (kind == "sort") {
        ok = write_log(netcalls, lines, unsorted_net) && write_log(callers, 10, split_line(10));
    } else if (kind == "split") {
        ok = write_log(callers, lines, split_line(lines));
    } else if (kind == "nightly") {
        ok = write_log(netcalls, lines,
                       [&](long i) { return call_line(random, 1000000 + i * 8, true); }) &&
             write_log(callers, 1000, [&](long i) {
                 return call_line(random, 1000000 + lines * 8 + i, true);
             });
    } else if (kind == "mixed") {
        ok = write_log(callers, lines, split_line(lines)) &&
             write_log(netcalls, lines, unsorted_net);
    } else {
        std::fprintf(stderr, "unknown board kind: %s\n", kind.c_str());
        return 2;
    }
    return ok ? 0 : 1;
}
