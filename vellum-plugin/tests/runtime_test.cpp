/*
 * Checks how Runtime uses threads: blocking work gets a thread of its own, tasks run on a pool of
 * workers that starts empty and never grows past the constructor's count, and destruction finishes
 * all queued work. Barriers and promises with ten-second waits turn a scheduling fault into a
 * failed or hung test rather than a race. thread_count reads /proc/self/task, so it depends on
 * Linux.
 */
#include "base/runtime.h"

#include <atomic>
#include <barrier>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

namespace vellum::plugin {
namespace {

TEST(Runtime, BlockingWorkRunsInParallelOneThreadEach)
{
    constexpr int n = 6;
    // Six pieces plus the test thread: the barrier opens only when all six run at once, though the
    // runtime has one worker.
    std::barrier all_running(n + 1);
    std::atomic<int> finished{0};
    {
        Runtime rt(1);
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(rt.spawn_blocking([&] {
                all_running.arrive_and_wait(); // only passes if every piece runs at the same time
                ++finished;
            }));
        all_running.arrive_and_wait();
    }
    // finished is read only after the runtime is destroyed, because a piece may pass the barrier
    // before it increments.
    EXPECT_EQ(finished, n);
}

TEST(Runtime, TasksKeepRunningWhileBlockingWorkWaits)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    Runtime rt(1);
    std::promise<void> task_ran;
    // The single worker hands blocking work off and is free again at once.
    EXPECT_TRUE(rt.spawn([&] { (void)rt.spawn_blocking([released] { released.wait(); }); }));
    // This task needs the only worker, so it runs only if the first task returned after handing
    // off its blocking work.
    EXPECT_TRUE(rt.spawn([&] { task_ran.set_value(); }));
    EXPECT_EQ(task_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Releasing the blocked piece lets the runtime's destruction finish.
    release.set_value();
}

TEST(Runtime, DestructionFinishesQueuedTasks)
{
    std::atomic<int> ran{0};
    {
        Runtime rt(2);
        // The count reaches 50 only if destruction waits both for queued tasks and for the
        // blocking work they spawn.
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(rt.spawn([&] { (void)rt.spawn_blocking([&] { ++ran; }); }));
    }
    EXPECT_EQ(ran, 50);
}

std::size_t thread_count()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(Runtime, AWorkerStartsWhenATaskFindsNoneIdle)
{
    // Counting before construction shows that Runtime(3) starts no thread until a task arrives.
    const auto before = thread_count();
    Runtime rt(3);
    EXPECT_EQ(thread_count(), before);
    std::promise<void> ran;
    EXPECT_TRUE(rt.spawn([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(thread_count(), before + 1);

    // Tasks that run at once have a worker each, up to the count; one more waits for a worker.
    std::barrier all_running(4);
    std::promise<void> fourth_ran;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(rt.spawn([&] { all_running.arrive_and_wait(); }));
    EXPECT_TRUE(rt.spawn([&] { fourth_ran.set_value(); }));
    all_running.arrive_and_wait();
    EXPECT_EQ(fourth_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The fourth task ran on a worker that was reused, so the pool stays at the count of 3.
    EXPECT_EQ(thread_count(), before + 3);
}

} // namespace
} // namespace vellum::plugin
