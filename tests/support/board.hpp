#pragma once
// What the board tests say alike: scratch boards, caller-log lines, the report's fixed texts and
// the byte forms both logs and the report take, so that input and expected bytes are built one
// way everywhere.

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quendril::testing {

inline const std::string crlf = "\r\n";

// A line filled out with blanks to the 95 columns of a log slot; a longer one stays whole.
std::string padded(const std::string& line);

// Each line followed by CR LF; with `pad`, each filled out first as the program writes it back.
std::string lines_of(const std::vector<std::string>& lines, bool pad = false);

// A text without its trailing blanks.
std::string trimmed(std::string text);

// Every entry below dir with its kind and mode, size, modification time and bytes: what must not
// change when the program is asked to run nothing, or to run dry.
std::map<std::string, std::string> tree_state(const std::string& dir);

// A caller-log line: `stamp` (the call's number, date and so on) in columns 1 to 28, the
// caller's name in columns 29 to 55, then where the caller is from. Stamp and name are filled
// out with blanks or cut to their columns.
std::string call_line(const std::string& stamp, const std::string& name, const std::string& where);

// The short stamp of a call: `lead`, the call's number and its date ("  7 12/31/26").
std::string call_stamp(int number, const std::string& lead = "  ");

// A call with the full stamp: number, date, time and speed ("  7 12/31/26 10:00  2400 ").
std::string call(int number, const std::string& name, const std::string& where);

// The fixed texts of the report, without their line ends.
namespace report {
inline const std::string blank_row(80, ' ');  // the title bar's first line
inline const std::string title = "QUENDRIL 1.05 ORBIK Net Call Sorter by Ostrel.";
inline const std::string opening_paths = "Opening SYSPATHS.CFG...";
inline const std::string opening_callers = "Opening DATA\\CALLERS.LST...";
inline const std::string opening_netcalls = "Opening DATA\\NETCALLS.LST...";
inline const std::string searching = "Searching CALLERS.LST for @...";
inline const std::string moving = "  Moving   ";    // followed by the caller's name
inline const std::string skipping = "  Skipping ";  // likewise
inline const std::string skipping_blank = "  Skipping Blank Line";
inline const std::string cap_met = "500 call maximum met or exceeded!";
inline const std::string writing_callers = "Writing new CALLERS.LST...";
inline const std::string sorting = "Sorting net calls numerically...";
inline const std::string writing_netcalls = "Writing new NETCALLS.LST...";
inline const std::string done = "Done!";
inline const std::string nothing_to_do = "Nothing to do!";
inline const std::string invalid_paths =
    "Invalid pathspec!  Is this program running from your main ORBIK directory?";
inline const std::string error = "Error!  Contact Author.";

// The closing line that names the contact address.
std::string closing(const std::string& address = QUENDRIL_CONTACT_ADDRESS);
}  // namespace report

// The report's error line as the stream carries it.
inline const std::string error_line = report::error + crlf;

// The stream's first two lines: the title bar's blank row and the title.
std::string title_lines();

// Every run's report up to the scan of a board whose data path is DATA.
std::string report_head();

// The blank line and the closing line that end a report.
std::string closing_lines(const std::string& address = QUENDRIL_CONTACT_ADDRESS);

// A 360-byte SYSPATHS.CFG record whose data path (bytes 80 to 119) is data_path filled out
// with blanks; the other bytes are zero.
std::string paths_record(const std::string& data_path);

// A board directory: SYSPATHS.CFG naming the data path DATA, and CALLERS.LST and NETCALLS.LST
// in DATA. Being a TempDir, it goes with everything in it at the end of its scope, also when an
// assertion has ended the test early.
class ScratchBoard : public TempDir {
  public:
    explicit ScratchBoard(const std::string& callers = "", const std::string& netcalls = "");

    void write_logs(const std::string& callers, const std::string& netcalls) const;
    std::string callers_path() const { return file("DATA/CALLERS.LST"); }
    std::string netcalls_path() const { return file("DATA/NETCALLS.LST"); }
    std::string callers() const { return read("DATA/CALLERS.LST"); }
    std::string netcalls() const { return read("DATA/NETCALLS.LST"); }
};

// A copy of the demo board in examples/bbs, removed like any TempDir.
class DemoBoard : public TempDir {
  public:
    DemoBoard();
};

}  // namespace quendril::testing
