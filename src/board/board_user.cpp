#include "board/board_user.hpp"

#include <cerrno>

#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "files/host_errors.hpp"
#include "frame/process.hpp"
#include "frame/run_log.hpp"
#include "platform/environment.hpp"

namespace quendril {

int become_owner_of(const Directory& directory, const std::function<void()>& before_change) {
    if (!may_become_another_user()) return 0;
    FileStatus status;
    if (const int error = directory.status(this_directory, status); error != 0) return error;
    if (status.owner == 0) return 0;
    if (before_change) before_change();
    return become_user(status.owner, status.group);
}

int check_data_directory_owner(const Directory& data) {
    FileStatus status;
    if (const int error = data.status(this_directory, status); error != 0) return error;
    // A directory of a third user's could be made to lead the run's files anywhere that user
    // likes, with the rights of the run.
    return status.owner != effective_user() && status.owner != 0 ? EPERM : 0;
}

bool take_main_directory_owner(Steps& steps) {
    RunState& s = steps.state();
    if (!may_become_another_user() || s.channels == nullptr) return true;
    Directory main_directory;
    int error = s.channels->file_system().open_directory(".", main_directory);
    if (error == 0) error = become_owner_of(main_directory, [&s] { hold_run_log(s); });
    if (error == 0) return true;
    std::string here;
    static_cast<void>(s.channels->file_system().current_directory(here));
    take_failure(s, 13, program_error(error, FileAction::OpenRecord), error, here);
    steps.step(13, [&] { set_colour(s.console, 7, 0); });
    s.figures.end = RunEnd::BoardRefused;
    end_run(s, 13);
    return false;
}

bool take_data_directory_owner(Steps& steps, const Directory& data, const std::string& path) {
    RunState& s = steps.state();
    int error = become_owner_of(data, [&s] { hold_run_log(s); });
    if (error == 0) error = check_data_directory_owner(data);
    if (error == 0) return true;
    take_failure(s, 23, program_error(error, FileAction::OpenAppend), error, path);
    return false;
}

}  // namespace quendril
