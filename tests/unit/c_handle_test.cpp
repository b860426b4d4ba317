/*
 * Checks when an owning wrapper around a raw pointer calls its release function: at scope end, on
 * reset, after a move and after the pointer is given away. The tests lend it stack objects
 * declared before the holder, so their counters can still be read once the holder is gone.
 */
#include <lumivora/c_handle.hpp>

#include <gtest/gtest.h>

#include <utility>

namespace {

// A C-style handle and its release function, counting each release.
struct Handle {
    int released = 0;
};

// Counts calls made with null too, which no Handle's own counter could record. It runs on across
// tests, so a test must compare it with an earlier reading, not with zero.
int release_calls = 0;

void release_handle(Handle* handle)
{
    ++release_calls;
    if (handle)
        ++handle->released;
}

using HandlePtr = lumivora::common::c_handle<Handle, release_handle>;

TEST(CHandle, ReleasesOnceWhenTheHolderGoes)
{
    Handle handle;
    {
        HandlePtr held(&handle);
        EXPECT_EQ(handle.released, 0);
    }
    EXPECT_EQ(handle.released, 1);
}

TEST(CHandle, AMovedHandleIsReleasedByItsNewHolderOnly)
{
    Handle handle;
    {
        HandlePtr first(&handle);
        HandlePtr second = std::move(first);
        EXPECT_EQ(first.get(), nullptr);
        EXPECT_EQ(handle.released, 0);
    }
    EXPECT_EQ(handle.released, 1);
}

TEST(CHandle, ResetReleasesTheOldHandleAndKeepsTheNew)
{
    Handle old_handle, new_handle;
    HandlePtr held(&old_handle);
    held.reset(&new_handle);
    EXPECT_EQ(old_handle.released, 1);
    EXPECT_EQ(new_handle.released, 0);
    held.reset();
    EXPECT_EQ(new_handle.released, 1);
}

TEST(CHandle, AHandleGivenAwayIsNotReleased)
{
    Handle handle;
    {
        HandlePtr held(&handle);
        EXPECT_EQ(held.release(), &handle);
    }
    EXPECT_EQ(handle.released, 0);
}

TEST(CHandle, ANullHandleIsNeverPassedToTheReleaseFunction)
{
    // C release functions need not accept null: an empty holder never calls one.
    const int before = release_calls;
    {
        HandlePtr empty;
        HandlePtr also_empty(nullptr);
        also_empty.reset();
    }
    EXPECT_EQ(release_calls, before);
}

} // namespace
