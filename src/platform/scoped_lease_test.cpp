/*
 * Checks that a ScopedLease returns what it took once, and returns nothing when the take was
 * refused. LeaseLog stands in for the host: calls made through the opened file end up in its list,
 * and the tests compare that list, in order, with the expected one. Setting refusal between calls
 * turns later takes into failures.
 */
#include "platform/scoped_lease.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/forwarding_file_system.hpp"
#include "support/temp_dir.hpp"

namespace quendril {
namespace {

// Leases as a host that grants them (or refuses them with `refusal`) keeps them: which files
// hold one now, and every call in order.
struct LeaseLog : ForwardingFileSystem {
    int refusal = 0;
    std::vector<FileHandle> held;
    std::vector<std::string> calls;

    int take_lease(FileHandle file, LeaseKind, std::chrono::milliseconds) override {
        // Noted before the refusal is looked at, so a refused take shows in calls but not in held.
        calls.push_back("take");
        if (refusal != 0) return refusal;
        held.push_back(file);
        return 0;
    }
    int lease_waited_on(FileHandle, LeaseKind, bool& waited) override {
        calls.push_back("waited");
        waited = true;
        return 0;
    }
    int give_back_lease(FileHandle file) override {
        calls.push_back("give back");
        std::erase(held, file);
        return 0;
    }
};

class ScopedLeaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("LOG", "line\r\n");
        ASSERT_EQ(host.open(dir.file("LOG"), FileAccess::Read, file), 0);
    }

    // Members are destroyed in reverse order: the file goes first, while the host it was opened
    // through and its directory still exist.
    testing::TempDir dir;
    LeaseLog host;
    File file;
};

TEST_F(ScopedLeaseTest, GoesBackOnceWhicheverWayTheScopeIsLeft) {
    {
        ScopedLease lease(file, LeaseKind::Read, std::chrono::milliseconds(0));
        EXPECT_TRUE(lease.held());
        EXPECT_EQ(lease.result(), 0);
        EXPECT_EQ(host.held.size(), 1u);
    }
    EXPECT_TRUE(host.held.empty());
    // Given back early: not again at the scope's end.
    {
        ScopedLease lease(file, LeaseKind::Write, std::chrono::milliseconds(0));
        lease.give_back();
        EXPECT_FALSE(lease.held());
        // The second call finds nothing held and must not reach the host, which the list below
        // proves by its single "give back" for this scope.
        lease.give_back();
    }
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"take", "give back", "take", "give back"}));
    // Out of a function by an exception.
    host.calls.clear();
    try {
        ScopedLease lease(file, LeaseKind::Read, std::chrono::milliseconds(0));
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(host.held.empty());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"take", "give back"}));
}

TEST_F(ScopedLeaseTest, ALeaseNotHadIsNeitherAskedAboutNorGivenBack) {
    for (const int refusal : {EBUSY, EOPNOTSUPP}) {
        host.refusal = refusal;
        host.calls.clear();
        {
            ScopedLease lease(file, LeaseKind::Read, std::chrono::milliseconds(0));
            EXPECT_FALSE(lease.held());
            EXPECT_EQ(lease.result(), refusal);
            // Starts as true so that the check below shows waited_on clearing it, even though the
            // host is not asked.
            bool waited = true;
            EXPECT_EQ(lease.waited_on(waited), 0);
            EXPECT_FALSE(waited);
        }
        EXPECT_EQ(host.calls, std::vector<std::string>{"take"});
    }
}

TEST_F(ScopedLeaseTest, MovedOrTakenAgainItIsStillGivenBackOnce) {
    {
        ScopedLease outer;
        EXPECT_FALSE(outer.held());
        {
            ScopedLease inner(file, LeaseKind::Read, std::chrono::milliseconds(0));
            // The lease changes owner here. When inner is destroyed just after, it must give
            // nothing back, so the host still counts one holder.
            outer = std::move(inner);
        }
        EXPECT_TRUE(outer.held());
        EXPECT_EQ(host.held.size(), 1u);
        bool waited = false;
        EXPECT_EQ(outer.waited_on(waited), 0);
        EXPECT_TRUE(waited);
        // Gives back before taking, so the host ends with one lease and not two.
        EXPECT_EQ(outer.take_again(std::chrono::milliseconds(0)), 0);
        EXPECT_EQ(host.held.size(), 1u);
        host.refusal = EBUSY;
        // The old lease is returned before the refused take, so a failed take_again leaves outer
        // with none.
        EXPECT_EQ(outer.take_again(std::chrono::milliseconds(0)), EBUSY);
        EXPECT_FALSE(outer.held());
    }
    EXPECT_TRUE(host.held.empty());
    // The first three takes and returns come from inner's take and the two take_again calls; the
    // last take was refused, so the end of the scope adds no "give back".
    EXPECT_EQ(host.calls, (std::vector<std::string>{"take", "waited", "give back", "take",
                                                    "give back", "take"}));
}

}  // namespace
}  // namespace quendril
