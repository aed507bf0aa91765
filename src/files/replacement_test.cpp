// The one replacement of the program's: its steps in their order, the rollback on every way
// out before the rename, and the order kept by a log's replacement at its channel's close.

#include "files/replacement.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/channels_fixture.hpp"

namespace quendril::testing {
namespace {

// Records what happens to the temporary files (entries made with CreateNew) and the directory
// that holds them, in order, and breaks what the faults ask.
struct ReplacementLog : FaultyFileSystem {
    // One word per recorded call, in call order. Except for "create", the word is added before the
    // call is forwarded, so a step that a fault breaks is recorded too.
    std::vector<std::string> events;
    // Handles that came from a CreateNew open and are still open; the other overrides use them to
    // tell the new file from the rest.
    std::vector<FileHandle> temporaries;

    bool temporary(FileHandle file) const {
        return std::find(temporaries.begin(), temporaries.end(), file) != temporaries.end();
    }
    int open_at(FileHandle directory, const std::string& name, FileAccess access, OpenHow how,
                unsigned mode, FileHandle& file) override {
        // Forwarded before it is recorded, since only a successful open gives a handle to follow.
        const int error = FaultyFileSystem::open_at(directory, name, access, how, mode, file);
        if (error == 0 && how == OpenHow::CreateNew) {
            temporaries.push_back(file);
            events.push_back("create");
        }
        return error;
    }
    int write_at(FileHandle file, std::int64_t offset, const char* data, std::size_t size,
                 std::size_t& done) override {
        if (temporary(file)) events.push_back("write");
        return FaultyFileSystem::write_at(file, offset, data, size, done);
    }
    int change_mode(FileHandle file, unsigned mode) override {
        if (temporary(file)) events.push_back("mode");
        return FaultyFileSystem::change_mode(file, mode);
    }
    int sync(FileHandle file) override {
        if (temporary(file)) events.push_back("sync");
        return FaultyFileSystem::sync(file);
    }
    int close(FileHandle file) override {
        if (temporary(file)) {
            events.push_back("close");
            // Forgotten at the close, because the host may give the same handle value to a later
            // open of some other file.
            std::erase(temporaries, file);
        }
        return FaultyFileSystem::close(file);
    }
    // The rename, the directory sync and the unlink get names or a directory's handle, not the new
    // file's, so these three are recorded without asking temporary().
    int rename_at(FileHandle from_directory, const std::string& from, FileHandle to_directory,
                  const std::string& to) override {
        events.push_back("rename");
        return FaultyFileSystem::rename_at(from_directory, from, to_directory, to);
    }
    int sync_directory_at(FileHandle directory) override {
        events.push_back("sync directory");
        return FaultyFileSystem::sync_directory_at(directory);
    }
    int unlink_at(FileHandle directory, const std::string& name) override {
        events.push_back("remove");
        return FaultyFileSystem::unlink_at(directory, name);
    }
};

using Events = std::vector<std::string>;

// Starts each test with LOG as the one entry, at 0640. Replacements are made with 0600, so the
// mode found afterwards tells whether the target's rights were taken over. The directory is opened
// through host, which is what puts its calls into events, and is declared after host so that it is
// destroyed first.
class ReplacementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("LOG", "old\r\n");
        dir.set_mode("LOG", 0640);
        ASSERT_EQ(host.open_directory(dir.path(), directory), 0);
    }
    // Replaces LOG with "new\r\n" through a Replacement, the rights of LOG kept or not.
    int replace(bool target_rights, Operation& failed) {
        // Local to the call: on an error return its destructor has already rolled back when the
        // caller looks at the directory.
        Replacement replacement;
        if (const int error = replacement.begin(directory, "LOG", 0600); error != 0) return error;
        if (const int error = replacement.file().write_fully(0, "new\r\n", 5); error != 0) {
            return error;
        }
        return replacement.finish(target_rights, failed);
    }

    TempDir dir;
    ReplacementLog host;
    Directory directory;
};

// Compares the whole event list, so an extra step, such as a "remove" after a successful rename,
// fails the test as much as a missing one.
TEST_F(ReplacementTest, RightsThenSyncThenCloseThenRenameThenTheDirectorysSync) {
    Operation failed = Operation::None;
    EXPECT_EQ(replace(true, failed), 0);
    EXPECT_EQ(host.events, (Events{"create", "write", "mode", "sync", "close", "rename",
                                   "sync directory"}));
    EXPECT_EQ(dir.read("LOG"), "new\r\n");
#if !defined(_WIN32)  // Windows keeps no permission bits of the POSIX kind
    EXPECT_EQ(dir.mode("LOG"), 0640u);
#endif
    // LOG alone: the temporary name is gone.
    EXPECT_EQ(dir.entry_count(), 1);

    // A file of the program's own keeps the bits it was made with.
    host.events.clear();
    EXPECT_EQ(replace(false, failed), 0);
    EXPECT_EQ(host.events,
              (Events{"create", "write", "sync", "close", "rename", "sync directory"}));
#if !defined(_WIN32)
    // LOG had 0640 after the first round, so 0600 here comes from begin's mode and shows that
    // nothing was taken from the target.
    EXPECT_EQ(dir.mode("LOG"), 0600u);
#endif
}

// Breaks one step per case, in the order the steps run, and expects the same end each time: the
// old content, one entry, and the unlink as the last event.
TEST_F(ReplacementTest, EveryWayOutBeforeTheRenameRemovesTheNewFileAndLeavesTheTarget) {
    struct Case {
        const char* what;
        std::function<void(FaultyFileSystem&)> fault;
        int error;
        Operation failed;
    };
    // Operation::None has two sources here. In the two write cases finish is never called, so
    // `failed` keeps its first value; for refused rights make_durable sets it. The disk full case
    // sets a limit of 2 against the 5 bytes of "new\r\n".
    const Case cases[] = {
        {"write fault", [](FaultyFileSystem& f) { f.write_error = EIO, f.fail_write_number = 1; },
         EIO, Operation::None},
        {"disk full", [](FaultyFileSystem& f) { f.write_byte_limit = 2; }, ENOSPC,
         Operation::None},
        {"rights refused", [](FaultyFileSystem& f) { f.change_mode_error = EPERM; }, EPERM,
         Operation::None},
        {"sync fault", [](FaultyFileSystem& f) { f.sync_error = EIO; }, EIO, Operation::Sync},
        {"close fault", [](FaultyFileSystem& f) { f.close_error = EIO; }, EIO, Operation::Write},
        {"rename fault", [](FaultyFileSystem& f) { f.rename_error = EXDEV; }, EXDEV,
         Operation::Rename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new file system for each case, so neither the fault nor the events carry over to the
        // next.
        ReplacementLog faulty;
        c.fault(faulty);
        // Declared outside the inner block because begin keeps a pointer to it, which the rollback
        // in the destructor still uses.
        Directory held;
        ASSERT_EQ(faulty.open_directory(dir.path(), held), 0);
        Operation failed = Operation::None;
        int error = 0;
        {
            // The inner block ends the replacement's life before the checks below, which look at
            // what its destructor left.
            Replacement replacement;
            ASSERT_EQ(replacement.begin(held, "LOG", 0600), 0);
            // Not asserted, since the first two cases expect this write to fail; finish is then
            // skipped.
            error = replacement.file().write_fully(0, "new\r\n", 5);
            if (error == 0) error = replacement.finish(true, failed);
            EXPECT_FALSE(replacement.renamed());
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(dir.read("LOG"), "old\r\n");
        EXPECT_EQ(dir.entry_count(), 1) << "the new file stayed";
        EXPECT_EQ(faulty.events.back(), "remove");
    }
    // Never finished at all.
    {
        Replacement replacement;
        ASSERT_EQ(replacement.begin(directory, "LOG", 0600), 0);
        EXPECT_TRUE(replacement.pending());
        // LOG and the temporary file beside it, before the destructor runs.
        EXPECT_EQ(dir.entry_count(), 2);
    }
    EXPECT_EQ(dir.entry_count(), 1);
    EXPECT_EQ(dir.read("LOG"), "old\r\n");
}

// The one failure of finish that comes after the rename: it returns an error although LOG already
// has the new content. A caller must ask renamed(), not the result alone, to know which file is in
// place.
TEST_F(ReplacementTest, ADirectoryThatCannotBeSyncedIsToldOnceTheNewFileIsInPlace) {
    struct DirectoryUnsynced : ReplacementLog {
        // Takes the place of the recording override, so no "sync directory" event appears either.
        int sync_directory_at(FileHandle) override { return EIO; }
    } faulty;
    Directory held;
    ASSERT_EQ(faulty.open_directory(dir.path(), held), 0);
    Replacement replacement;
    ASSERT_EQ(replacement.begin(held, "LOG", 0600), 0);
    ASSERT_EQ(replacement.file().write_fully(0, "new\r\n", 5), 0);
    Operation failed = Operation::None;
    EXPECT_EQ(replacement.finish(true, failed), EIO);
    EXPECT_EQ(failed, Operation::DirectorySync);
    EXPECT_TRUE(replacement.renamed());
    EXPECT_EQ(dir.read("LOG"), "new\r\n");
    EXPECT_EQ(dir.entry_count(), 1);
}

// A log's replacement at its channel's close, with the old file held to carry over what
// arrives in it, as a run replaces both logs: the new file has the old one's bits before its
// data is synced, and is synced before the rename.
TEST_F(ReplacementTest, ACarryingChannelGivesTheRightsBeforeTheSync) {
    ChannelRegistry registry(host, drives_at(dir.path()));
    open_carrying_replacement(registry, "LOG", 1);
    write_line(registry, 1, "new");
    // Drops what the open and the write recorded, so the order checked below is that of the close
    // alone.
    host.events.clear();
    close_channels(registry, {1});
    // The index of an event's first occurrence, or events.size() when it never happened.
    const auto first = [&](const std::string& event) {
        return std::find(host.events.begin(), host.events.end(), event) - host.events.begin();
    };
    EXPECT_LT(first("mode"), first("sync"));
    EXPECT_LT(first("sync"), first("rename"));
    EXPECT_LT(first("rename"), first("sync directory"));
    // Proves that the four steps took place at all. Without a directory sync its index would equal
    // size() and fail here; the strict order above then puts the other three below size() too.
    EXPECT_LT(first("sync directory"), static_cast<std::ptrdiff_t>(host.events.size()));
    // The new line comes first, and the old file's content follows it.
    EXPECT_EQ(dir.read("LOG"), "new\r\nold\r\n");
#if !defined(_WIN32)
    EXPECT_EQ(dir.mode("LOG"), 0640u);
#endif
}

}  // namespace
}  // namespace quendril::testing
