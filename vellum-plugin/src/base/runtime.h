#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/plugin_error.h"

namespace vellum::plugin {

// The plug-in's run time: a fixed pool of worker threads for command tasks, and a blocking
// pool that gives every piece of blocking work (a command's card I/O, PIN waits, network
// exchanges, cryptography) a thread of its own, so one command never holds up another.
class Runtime {
public:
    using Job = std::move_only_function<void()>;

    // `workers` 0: one per hardware thread, at least two. One starts when a task finds none
    // idle.
    explicit Runtime(std::size_t workers = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Runs what is queued to its end and joins every thread.
    ~Runtime();

    // Queues a task for the worker pool; `task` with the system's text when no worker could be
    // started (the task is then dropped unrun).
    [[nodiscard]] PluginResult<void> spawn(Job task);
    // Starts the work on a thread of the blocking pool; `task` with the system's text when no
    // thread could be started (the work is then dropped unrun).
    [[nodiscard]] PluginResult<void> spawn_blocking(Job work);

private:
    void work_loop();
    void reap_finished();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job> m_queue;
    bool m_stopping = false;
    std::size_t m_worker_count;
    std::vector<std::thread> m_workers; // guarded by m_mutex until destruction
    std::size_t m_idle = 0;             // workers waiting for a task; guarded by m_mutex

    struct Blocking {
        std::thread thread;
        std::shared_ptr<bool> done; // guarded by m_blocking_mutex
    };
    std::mutex m_blocking_mutex;
    std::list<Blocking> m_blocking;
};

} // namespace vellum::plugin
