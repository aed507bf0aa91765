#pragma once
// The board's paths record, SYSPATHS.CFG, and the names of the two logs made from it.

#include <array>
#include <string_view>

#include "frame/steps.hpp"
#include "text/slots.hpp"
#include "text/text.hpp"

namespace quendril {

// Record 1 of SYSPATHS.CFG: 360 bytes, all zero until read.
struct PathsRecord {
    static constexpr int length = 360;
    static constexpr int data_path_offset = 80;
    static constexpr int data_path_width = 40;
    std::array<char, length> bytes{};

    // The 40-character data path inside the record.
    FixedText data_path() { return FixedText(bytes.data() + data_path_offset, data_path_width); }
};

// Whether the record holds a data path: a run of a record without one ends with "Invalid
// pathspec!", and --check says so.
bool holds_data_path(PathsRecord& record);

// The data path with its trailing blanks trimmed, a..z upper-cased, and tail joined on as it is.
Text log_name(const Text& data_path, std::string_view tail);

// The paths phase (RunPhase::Paths): reads the record and sets callers_name and netcalls_name.
// Returns false when the run ended at Step::InvalidPathEnd (empty data path).
bool read_paths_record(Steps& steps);

}  // namespace quendril
