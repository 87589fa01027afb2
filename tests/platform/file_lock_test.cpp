// Lock files that their holder removes when done: a run that waited on the
// removed file never takes it for the lock, so two runs never hold one name.
#include "platform/file_lock.h"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/lock_waiters.h"
#include "support/test_machine.h"

namespace kibrax::platform {
namespace {

constexpr const char* kLock = "C:\\K\\j.json.lock";

ino_t inode_of(const testing::TestMachine& m) {
    struct stat st {};
    return ::stat(m.host(kLock).c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until someone waits on the lock file's inode, or the run is done.
template <class T>
bool waits(std::future<T>& run, ino_t inode) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (testing::lock_waiters(inode) > 0) return true;
        if (run.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return false;
    }
    return false;
}

TEST(FileLock, ARunWaitingOnARemovedLockFileTakesTheNewOne) {
    auto m = testing::TestMachine::create();
    ASSERT_TRUE(fs::create_dirs("C:\\K").has_value());
    auto first = FileLock::acquire(kLock, FileLock::Kind::Exclusive);
    ASSERT_TRUE(first.has_value());
    const ino_t removed = inode_of(m);
    auto second = std::async(std::launch::async, [] { return FileLock::acquire(kLock, FileLock::Kind::Exclusive); });
    ASSERT_TRUE(waits(second, removed)) << "the second run did not wait";
    first->release_removing();
    auto held = second.get();
    ASSERT_TRUE(held.has_value()) << held.error().chain();
    // The second run holds the file that has the name now: a third waits for it.
    ASSERT_TRUE(fs::exists(kLock));
    const ino_t now = inode_of(m);
    auto third = std::async(std::launch::async, [] { return FileLock::acquire(kLock, FileLock::Kind::Exclusive); });
    EXPECT_TRUE(waits(third, now)) << "the third run took a lock the second one holds";
    held->release_removing();
    auto last = third.get();
    ASSERT_TRUE(last.has_value());
    last->release_removing();
    EXPECT_FALSE(fs::exists(kLock));

    // A shared lock only ends: other readers may still hold the file.
    auto shared = FileLock::acquire(kLock, FileLock::Kind::Shared);
    ASSERT_TRUE(shared.has_value());
    shared->release_removing();
    EXPECT_TRUE(fs::exists(kLock));
}

}  // namespace
}  // namespace kibrax::platform
