#include "lib/runtime.h"

#include <atomic>
#include <barrier>
#include <future>

#include <gtest/gtest.h>

namespace vellum::plugin {
namespace {

TEST(Runtime, BlockingWorkRunsInParallelOneThreadEach)
{
    constexpr int n = 6;
    std::barrier all_running(n + 1);
    std::atomic<int> finished{0};
    {
        Runtime rt(1);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(rt.spawn_blocking([&] {
                all_running.arrive_and_wait(); // only passes if every piece runs at the same time
                ++finished;
            }),
                      "");
        all_running.arrive_and_wait();
    }
    EXPECT_EQ(finished, n);
}

TEST(Runtime, TasksKeepRunningWhileBlockingWorkWaits)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    Runtime rt(1);
    std::promise<void> task_ran;
    // The single worker hands blocking work off and is free again at once.
    rt.spawn([&] { (void)rt.spawn_blocking([released] { released.wait(); }); });
    rt.spawn([&] { task_ran.set_value(); });
    EXPECT_EQ(task_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
}

TEST(Runtime, DestructionFinishesQueuedTasks)
{
    std::atomic<int> ran{0};
    {
        Runtime rt(2);
        for (int i = 0; i < 50; ++i)
            rt.spawn([&] { (void)rt.spawn_blocking([&] { ++ran; }); });
    }
    EXPECT_EQ(ran, 50);
}

} // namespace
} // namespace vellum::plugin
