#pragma once
// The console model as the console tests look at it: a row's characters, and the title bar every
// run draws before its first message.

#include <string>

#include "console/screen.hpp"

namespace quendril::testing {

// The characters of a row, all 80 columns of it.
std::string row_text(const ConsoleState& console, int row);

// Steps 2 to 12 of the run: the screen as every run leaves it before the first message.
void draw_title_bar(ConsoleState& console);

}  // namespace quendril::testing
