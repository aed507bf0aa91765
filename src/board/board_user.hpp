#pragma once
// Whose rights a run uses: never more than the board's owner's. A run as root on a board of
// another user takes that user's identity before it opens anything the user can change, so
// that what it creates is the user's and nothing the user plants can steer it elsewhere.

#include "frame/steps.hpp"
#include "platform/file_system.hpp"

namespace quendril {

// Before SYSPATHS.CFG is read: a run as root takes the identity of the main directory's owner
// when that is another user (the run log is opened first). A failure to do so gives an error
// line and the end that "Nothing to do!" has, at step 13; false says the run has ended.
bool take_main_directory_owner(Steps& steps);

// Once the data directory is open, before anything in it is: a run still as root takes the
// identity of the directory's owner when that is another user. Then the directory must be the
// run's own or root's; any other is refused with an error line (the reason in the run log), as
// is a failure to take the identity. False says the data directory may not be used.
bool take_data_directory_owner(Steps& steps, const Directory& data, const std::string& path);

}  // namespace quendril
