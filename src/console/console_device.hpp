#pragma once
// How the console model reaches a person or a file.

#include <memory>

#include "console/screen.hpp"

namespace quendril {

class ConsoleDevice {
  public:
    virtual ~ConsoleDevice() = default;
    // Called after console operations; may send pending stream bytes or paint changed cells,
    // at most about 30 frames a second. Never fails.
    virtual void update(ConsoleState& console) = 0;
    // Sends everything pending now (stream bytes, a final frame). Never fails.
    virtual void flush(ConsoleState& console) = 0;
    // Last frame of the run: flush, then show the cursor again at the model's cursor.
    virtual void finish(ConsoleState& console) = 0;
};

}  // namespace quendril
