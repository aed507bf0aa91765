#pragma once
// Whose rights a run uses: never more than the board's owner's. A run as root on a board of
// another user takes that user's identity before it opens anything the user can change, so
// that what it creates is the user's and nothing the user plants can steer it elsewhere.

#include <functional>
#include <string>

#include "frame/steps.hpp"
#include "platform/file_system.hpp"

namespace quendril {

// Takes the identity of the directory's owner when the process may and that owner is not
// root; before_change is called first when it is about to (a run holds its log then). 0 or the
// host's errno value.
int become_owner_of(const Directory& directory, const std::function<void()>& before_change = {});

// The owner rule for the data directory: 0 when it is the run's user's own or root's; EPERM
// for any other (that user could make it lead the run's files anywhere), or the host's errno
// value when its owner cannot be told.
int check_data_directory_owner(const Directory& data);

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
