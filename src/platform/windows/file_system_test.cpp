// What only the Windows host layer does: its error table, its paths and names, replacing and
// removing a file that others hold open, the board lock of a handle, and the real drives.

#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.hpp"
#include "platform/host_drives.hpp"
#include "platform/host_paths.hpp"
#include "platform/windows/win32.hpp"
#include "support/temp_dir.hpp"

namespace quendril {
namespace {

using testing::TempDir;

std::string read_all(const File& file) {
    std::string bytes;
    char piece[4096];
    std::size_t done = 0;
    while (file.read_at(static_cast<std::int64_t>(bytes.size()), piece, sizeof piece, done) == 0 &&
           done > 0) {
        bytes.append(piece, done);
    }
    return bytes;
}

// A board node's open of a log, as the C library's fopen makes it: others may read and write
// the file meanwhile, but not remove or replace it.
HANDLE open_as_a_node(const std::string& path) {
    std::wstring wide;
    EXPECT_TRUE(win32::system_path(path, wide));
    return ::CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Another run's open of the lock file, which lets it be removed.
HANDLE open_as_another_run(const std::string& path) {
    std::wstring wide;
    EXPECT_TRUE(win32::system_path(path, wide));
    return ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(WindowsErrors, SystemCodesBecomeTheContractsErrnoValues) {
    struct Case {
        DWORD code;
        int expected;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_INVALID_DRIVE, ENOENT},
        {ERROR_DIRECTORY, ENOTDIR},
        {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_SHARING_VIOLATION, EBUSY},
        {ERROR_LOCK_VIOLATION, EWOULDBLOCK},
        {ERROR_WRITE_PROTECT, EROFS},
        {ERROR_DISK_FULL, ENOSPC},
        {ERROR_HANDLE_DISK_FULL, ENOSPC},
        {1295, ENOSPC},  // a user's quota used up
        {ERROR_NOT_READY, EIO},
        {ERROR_CRC, EIO},
        {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
        {ERROR_CANNOT_MAKE, ENFILE},
        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
        {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_INVALID_HANDLE, EBADF},
        // Reasons without a value of their own: the program judges by what it was doing.
        {ERROR_INVALID_PARAMETER, EINVAL},
        {ERROR_INVALID_NAME, EINVAL},
    };
    for (const Case& c : cases) EXPECT_EQ(win32::errno_of(c.code), c.expected) << c.code;
}

TEST(WindowsPaths, Utf8InsideWideAtTheSystem) {
    std::wstring wide;
    ASSERT_TRUE(win32::system_path("C:/BBS/DATA/CALLERS.LST", wide));
    EXPECT_EQ(wide, L"C:\\BBS\\DATA\\CALLERS.LST");
    ASSERT_TRUE(win32::system_path("D:", wide));
    EXPECT_EQ(wide, L"D:\\");  // the root, never the drive's current directory
    ASSERT_TRUE(win32::system_path("C:/J\xC3\xB6rg", wide));
    EXPECT_EQ(wide, L"C:\\J\u00F6rg");
    EXPECT_FALSE(win32::system_path("C:/\xE9", wide));  // no UTF-8
    const std::string deep = "C:/" + std::string(300, 'a');
    ASSERT_TRUE(win32::system_path(deep, wide));
    EXPECT_EQ(wide, L"\\\\?\\C:\\" + std::wstring(300, L'a'));
    ASSERT_TRUE(win32::system_path("//host/share/" + std::string(300, 'b'), wide));
    EXPECT_EQ(wide, L"\\\\?\\UNC\\host\\share\\" + std::wstring(300, L'b'));

    EXPECT_EQ(win32::host_path_of(L"\\\\?\\C:\\BBS\\J\u00F6rg"), "C:/BBS/J\xC3\xB6rg");
    EXPECT_EQ(win32::host_path_of(L"\\\\?\\UNC\\host\\share\\x"), "//host/share/x");
    EXPECT_EQ(win32::host_path_of(L"Z:\\tmp"), "Z:/tmp");
}

TEST(WindowsPaths, RootsAndAbsolutePaths) {
    EXPECT_TRUE(is_absolute_path("C:/BBS"));
    EXPECT_TRUE(is_absolute_path("c:\\BBS"));
    EXPECT_TRUE(is_absolute_path("//host/share"));
    EXPECT_FALSE(is_absolute_path("C:BBS"));  // relative to C:'s current directory
    EXPECT_FALSE(is_absolute_path("BBS/DATA"));
    EXPECT_EQ(root_of("C:/BBS/DATA"), "C:");
    EXPECT_EQ(root_of("//host/share/BBS"), "//host/share");
    EXPECT_EQ(root_of("//host/share"), "//host/share");
    EXPECT_EQ(root_of("BBS"), "");
    EXPECT_EQ(join_path(root_of("C:/BBS"), "BBS"), "C:/BBS");
    EXPECT_EQ(parent_of("C:/CALLERS.LST"), "C:");
}

TEST(WindowsDrives, EveryLetterIsTheRealDriveOfThatLetter) {
    const DWORD drives = ::GetLogicalDrives();
    ASSERT_NE(drives & (1u << ('C' - 'A')), 0u);
    EXPECT_EQ(default_drive_root('C', false), "C:/");
    EXPECT_EQ(default_drive_root('C', true), "C:/");  // whatever else is mapped
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const bool there = (drives & (DWORD{1} << (letter - 'A'))) != 0;
        EXPECT_EQ(default_drive_root(letter, false).empty(), !there) << letter;
    }
}

class WindowsFileSystemTest : public ::testing::Test {
  protected:
    TempDir dir;
    FileSystem& fs = host_file_system();

    Directory open_scratch() {
        Directory here;
        EXPECT_EQ(fs.open_directory(dir.path(), here), 0);
        return here;
    }
};

TEST_F(WindowsFileSystemTest, NamesInAnyLanguage) {
    const std::string name = "J\xC3\xB6rg \xE2\x82\xAC.LST";  // "Jörg €.LST"
    ASSERT_EQ(fs.create_new(dir.file(name), 0666), 0);
    std::vector<std::string> names;
    ASSERT_EQ(fs.list_directory(dir.path(), names), 0);
    EXPECT_EQ(names, std::vector<std::string>{name});
    FileStatus status;
    EXPECT_EQ(fs.status(dir.file(name), true, status), 0);
    EXPECT_EQ(fs.status(dir.file("\xE9.LST"), true, status), EILSEQ);
}

// An entry's name means what the Windows calls make of it: trailing dots and blanks go, and a
// device's name stands for the device in every directory.
TEST_F(WindowsFileSystemTest, NamesAsTheWindowsCallsReadThem) {
    const Directory here = open_scratch();
    File file;
    ASSERT_EQ(here.open("LOG.", FileAccess::Write, OpenHow::CreateNew, 0666, file), 0);
    ASSERT_EQ(file.close(), 0);
    EXPECT_TRUE(dir.exists("LOG"));
    FileStatus status;
    EXPECT_EQ(here.status("LOG . ", status), 0);
    EXPECT_EQ(here.open("LOG", FileAccess::Write, OpenHow::CreateNew, 0666, file), EEXIST);
    for (const char* device : {"NUL", "nul.txt", "Nul "}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(here.status(device, status), 0);
        EXPECT_EQ(status.kind, FileKind::CharacterDevice);
        EXPECT_EQ(here.open(device, FileAccess::Write, OpenHow::CreateNew, 0666, file), EEXIST);
        ASSERT_EQ(here.open(device, FileAccess::Write, OpenHow::Create, 0666, file), 0);
        ASSERT_EQ(file.write_fully(0, "gone", 4), 0);
        ASSERT_EQ(file.close(), 0);
        Directory inside;
        EXPECT_EQ(here.open_directory(device, inside), ENOTDIR);
    }
    EXPECT_EQ(here.rename("LOG", here, "NUL"), EACCES);

    // A host path written with backslashes ("C:\\BBS\\DATA", as Windows users write them)
    // reaches the host as one name of the directory the resolver got to; it is walked.
    dir.make_directory("SUB");
    dir.write("SUB/F", "f");
    ASSERT_EQ(here.status("SUB\\F", status), 0);
    EXPECT_EQ(status.size, 1);
    std::string backslashed = dir.file("SUB/F");
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    ASSERT_EQ(fs.status(backslashed, true, status), 0);
    EXPECT_EQ(status.size, 1);
    ASSERT_EQ(fs.rename(backslashed, dir.file("SUB\\G")), 0);
    EXPECT_EQ(dir.read("SUB/G"), "f");
    EXPECT_EQ(here.status("..\\SUB", status), EINVAL);  // above the directory: none of its own
    EXPECT_EQ(here.unlink("SUB\\G"), 0);
    EXPECT_EQ(dir.entry_count("SUB"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(here.list(names), 0);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"LOG", "SUB"}));
}

TEST_F(WindowsFileSystemTest, ReplacesAFileThatOthersHoldOpen) {
    dir.write("LOG", "old\r\n");
    // Held as the carry-over holds the old log, and by a reader that lets it be replaced.
    File old_file, reader;
    ASSERT_EQ(fs.open(dir.file("LOG"), FileAccess::Read, old_file), 0);
    ASSERT_EQ(fs.open(dir.file("LOG"), FileAccess::Read, reader), 0);
    const Directory here = open_scratch();
    std::string temporary;
    File replacement;
    ASSERT_EQ(here.create_temporary(".LOG.", 0600, temporary, replacement), 0);
    ASSERT_EQ(replacement.write_fully(0, "new\r\n", 5), 0);
    ASSERT_EQ(replacement.sync(), 0);
    ASSERT_EQ(here.rename(temporary, here, "LOG"), 0);
    EXPECT_EQ(dir.read("LOG"), "new\r\n");
    EXPECT_EQ(read_all(old_file), "old\r\n");
    // The replacement's handle goes on, in the file under its new name.
    std::size_t done = 0;
    ASSERT_EQ(replacement.append_at_end("more\r\n", 6, done), 0);
    EXPECT_EQ(dir.read("LOG"), "new\r\nmore\r\n");
    EXPECT_EQ(replacement.close(), 0);
    EXPECT_EQ(reader.close(), 0);
    EXPECT_EQ(old_file.close(), 0);
    EXPECT_EQ(dir.entry_count(), 1);
}

TEST_F(WindowsFileSystemTest, ReplacementWaitsForANodeWritingALine) {
    dir.write("LOG", "old\r\n");
    dir.write("NEW", "new\r\n");
    const HANDLE node = open_as_a_node(dir.file("LOG"));
    ASSERT_NE(node, INVALID_HANDLE_VALUE);
    std::thread lets_go([node] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::CloseHandle(node);
    });
    EXPECT_EQ(fs.rename(dir.file("NEW"), dir.file("LOG")), 0);
    lets_go.join();
    EXPECT_EQ(dir.read("LOG"), "new\r\n");
    EXPECT_EQ(dir.entry_count(), 1);

    // A node that never lets go: the replacement gives up, with both files as they were.
    dir.write("NEW", "newer\r\n");
    const HANDLE holder = open_as_a_node(dir.file("LOG"));
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fs.rename(dir.file("NEW"), dir.file("LOG")), EBUSY);
    ::CloseHandle(holder);
    EXPECT_EQ(dir.read("LOG"), "new\r\n");
    EXPECT_EQ(dir.read("NEW"), "newer\r\n");
    EXPECT_EQ(dir.entry_count(), 2);
}

// A name removed while others hold the file is free at once, as on POSIX hosts: a new file can
// have it while the holders go on with the old one. (A name left "delete pending" until the
// last holder lets go refuses every open meanwhile, and a run waiting for the board's lock
// file would give up.)
TEST_F(WindowsFileSystemTest, ANameRemovedWhileOthersHoldTheFileIsFreeAtOnce) {
    dir.write("BUSY", "4242@host\n");
    const Directory here = open_scratch();
    File holder, waiter;
    ASSERT_EQ(here.open("BUSY", FileAccess::ReadWrite, OpenHow::Existing, 0, holder), 0);
    ASSERT_EQ(holder.try_lock(), 0);
    ASSERT_EQ(here.open("BUSY", FileAccess::ReadWrite, OpenHow::Create, 0644, waiter), 0);
    const HANDLE other_process = open_as_another_run(dir.file("BUSY"));
    ASSERT_NE(other_process, INVALID_HANDLE_VALUE);
    FileStatus old_file;
    ASSERT_EQ(holder.status(old_file), 0);

    ASSERT_EQ(here.unlink("BUSY"), 0);
    FileStatus status;
    EXPECT_EQ(here.status("BUSY", status), ENOENT);
    File fresh;
    ASSERT_EQ(here.open("BUSY", FileAccess::ReadWrite, OpenHow::Create, 0644, fresh), 0);
    ASSERT_EQ(fresh.status(status), 0);
    EXPECT_FALSE(same_file(status, old_file));
    EXPECT_EQ(fresh.try_lock(), 0);  // a lock of its own, whoever holds the old file's
    EXPECT_EQ(read_all(waiter), "4242@host\n");
    EXPECT_EQ(waiter.try_lock(), EWOULDBLOCK);

    ASSERT_EQ(holder.close(), 0);
    ASSERT_EQ(waiter.close(), 0);
    ::CloseHandle(other_process);
    ASSERT_EQ(fresh.close(), 0);
    // The old file went with its last holder, and with it any second name.
    EXPECT_EQ(dir.entry_count(), 1);
    EXPECT_EQ(here.unlink("BUSY"), 0);
    EXPECT_EQ(here.unlink("BUSY"), ENOENT);
    EXPECT_EQ(dir.entry_count(), 0);
}

TEST_F(WindowsFileSystemTest, TheLockIsTheHandlesAndLeavesTheTextReadable) {
    File first, second;
    ASSERT_EQ(fs.open_no_follow(dir.file("BUSY"), FileAccess::ReadWrite, true, 0644, first), 0);
    ASSERT_EQ(fs.open_no_follow(dir.file("BUSY"), FileAccess::Read, false, 0, second), 0);
    ASSERT_EQ(first.try_lock(), 0);
    EXPECT_EQ(first.try_lock(), 0);  // already held by this handle
    EXPECT_EQ(second.try_lock(), EWOULDBLOCK);
    ASSERT_EQ(first.write_fully(0, "42@host\n", 8), 0);
    EXPECT_EQ(read_all(second), "42@host\n");  // who holds the board, for anyone to read
    ASSERT_EQ(first.close(), 0);
    EXPECT_EQ(second.try_lock(), 0);
    ASSERT_EQ(second.close(), 0);
}

TEST_F(WindowsFileSystemTest, AHandleThatAppendedAppendsFromThenOn) {
    dir.write("F", "abc");
    File file;
    ASSERT_EQ(fs.open(dir.file("F"), FileAccess::ReadWrite, file), 0);
    std::size_t done = 0;
    ASSERT_EQ(file.append_at_end("d", 1, done), 0);
    ASSERT_EQ(file.write_at(0, "e", 1, done), 0);
    ASSERT_EQ(file.close(), 0);
    EXPECT_EQ(dir.read("F"), "abcde");
}

TEST_F(WindowsFileSystemTest, ReadOnlyIsTheAttribute) {
    dir.write("F", "abc");
    File file;
    ASSERT_EQ(fs.open(dir.file("F"), FileAccess::ReadWrite, file), 0);
    ASSERT_EQ(file.change_mode(0444), 0);
    FileStatus status;
    ASSERT_EQ(file.status(status), 0);
    EXPECT_EQ(status.mode, 0444u);
    ASSERT_EQ(file.change_mode(0640), 0);
    ASSERT_EQ(file.status(status), 0);
    EXPECT_EQ(status.mode, 0666u);
    EXPECT_EQ(status.owner, effective_user());
    ASSERT_EQ(file.close(), 0);
}

}  // namespace
}  // namespace quendril
