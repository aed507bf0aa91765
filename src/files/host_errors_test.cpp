/*
 * Checks program_error against a table of errno values, actions and expected numbers. The numbers
 * are written as plain literals instead of err constants, so a changed constant fails the test
 * just as a changed mapping does.
 */
#include "files/host_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quendril {
namespace {

TEST(ProgramErrorTest, MapsHostReasonsToErrorNumbers) {
    struct Case {
        int host;
        FileAction action;
        bool directory_missing;
        int expected;
    };
    // ENOENT appears with both values of directory_missing, giving 53 and 76, while ENOTDIR gives
    // 76 without the flag. The EINVAL rows take one errno through each action, to reach the choice
    // by action.
    const Case cases[] = {
        {ENOENT, FileAction::OpenInput, false, 53},
        {ENOENT, FileAction::OpenOutput, true, 76},
        {ENOTDIR, FileAction::OpenInput, false, 76},
        {EACCES, FileAction::OpenInput, false, 75},
        {EPERM, FileAction::Delete, false, 75},
        {EISDIR, FileAction::OpenOutput, false, 75},
        {EAGAIN, FileAction::OpenAppend, false, 70},
        {ETXTBSY, FileAction::OpenOutput, false, 70},
        {EBUSY, FileAction::Delete, false, 70},
        {EROFS, FileAction::OpenOutput, false, 70},
        {ENOSPC, FileAction::Transfer, false, 61},
        {EFBIG, FileAction::Transfer, false, 61},
#if defined(EDQUOT)
        {EDQUOT, FileAction::OpenOutput, false, 61},
#endif
        {EIO, FileAction::OpenInput, false, 57},
        {EMFILE, FileAction::OpenInput, false, 67},
        {ENFILE, FileAction::OpenRecord, false, 67},
        {ENAMETOOLONG, FileAction::OpenInput, false, 64},
        {ENXIO, FileAction::OpenOutput, false, 68},
        // Reasons without a number of their own follow the action.
        {EINVAL, FileAction::OpenInput, false, 53},
        {EINVAL, FileAction::OpenOutput, false, 67},
        {EINVAL, FileAction::OpenAppend, false, 75},
        {EINVAL, FileAction::OpenRecord, false, 75},
        {EINVAL, FileAction::Delete, false, 53},
        {EINVAL, FileAction::Transfer, false, 57},
    };
    for (const Case& c : cases) {
        // A failed row does not stop the rest. The errno printed finds the row, except for ENOENT
        // and EINVAL, which have several.
        EXPECT_EQ(program_error(c.host, c.action, c.directory_missing), c.expected) << c.host;
    }
}

}  // namespace
}  // namespace quendril
