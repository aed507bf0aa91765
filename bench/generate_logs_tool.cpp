// Writes a board directory with large, realistic logs for the whole-run benchmarks:
//   generate_logs_tool <board-dir> <caller-log-lines> <net-call-log-lines> [seed]
// The caller log holds net calls, a few empty lines and at most 400 kept calls spread over it,
// so that the split reads it to its end; the net-call log holds lines as earlier runs wrote
// them (95 characters wide) with keys from column 3 in no particular order.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

std::string call_line(std::mt19937_64& random, long number, bool net) {
    static const char* names[] = {"MARGIT HOLLANDER", "ORBIKNET HUB EAST", "DEXTER PALLISER",
                                  "NIGHT OWL MAILER", "ODA KRISTIANSEN",   "SYSOP RELAY"};
    char head[64];
    std::snprintf(head, sizeof head, "  %-6ld 12/%02d/26 %02d:%02d %5d ", number,
                  static_cast<int>(random() % 28 + 1), static_cast<int>(random() % 24),
                  static_cast<int>(random() % 60), 2400);
    std::string line(head);
    line.resize(28, ' ');
    std::string name = names[random() % 6];
    name.resize(27, ' ');
    line += name;
    line += net ? "@1:" + std::to_string(random() % 900) + "/" + std::to_string(random() % 99)
                : std::string("Rochester, MN");
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <board-dir> <caller-lines> <netcall-lines> [seed]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path board = argv[1];
    const long caller_lines = std::atol(argv[2]);
    const long netcall_lines = std::atol(argv[3]);
    std::mt19937_64 random(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);

    std::filesystem::create_directories(board / "DATA");
    std::string record(360, '\0');
    std::string path = "DATA";
    path.resize(40, ' ');
    record.replace(80, 40, path);
    std::ofstream(board / "SYSPATHS.CFG", std::ios::binary) << record;

    const long kept_every = caller_lines > 400 ? caller_lines / 400 + 1 : 10;
    std::ofstream callers(board / "DATA" / "CALLERS.LST", std::ios::binary);
    std::string out;
    for (long i = 0; i < caller_lines; ++i) {
        if (random() % 50 == 0) {
            out += "\r\n";
        } else {
            out += call_line(random, 500000 + i, i % kept_every != 0);
            out += "\r\n";
        }
        if (out.size() > (1 << 20)) callers << out, out.clear();
    }
    callers << out;
    out.clear();

    std::ofstream netcalls(board / "DATA" / "NETCALLS.LST", std::ios::binary);
    for (long i = 0; i < netcall_lines; ++i) {
        std::string line = call_line(random, static_cast<long>(random() % 10000000), true);
        line.resize(95, ' ');
        out += line;
        out += "\r\n";
        if (out.size() > (1 << 20)) netcalls << out, out.clear();
    }
    netcalls << out;
    return callers && netcalls ? 0 : 1;
}
