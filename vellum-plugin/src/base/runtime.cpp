#include "base/runtime.h"

#include <algorithm>
#include <system_error>

namespace vellum::plugin {

Runtime::Runtime(std::size_t workers)
    : m_worker_count(workers == 0 ? std::max(2u, std::thread::hardware_concurrency()) : workers)
{
}

Runtime::~Runtime()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    for (auto& t : m_workers)
        t.join();
    // Workers may have started blocking work up to their last task; none is started now.
    std::list<Blocking> blocking;
    {
        std::lock_guard lock(m_blocking_mutex);
        blocking.swap(m_blocking);
    }
    for (auto& b : blocking)
        b.thread.join();
}

// A worker starts when a task finds none idle, up to the count: starting one takes a moment
// that neither the application's start-up nor a lone command need wait for more than once.
PluginResult<void> Runtime::spawn(Job task)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        // While the run time is destroyed, the workers it has finish what is queued.
        if (!m_stopping && m_queue.size() > m_idle && m_workers.size() < m_worker_count) {
            try {
                m_workers.emplace_back([this] { work_loop(); });
            } catch (const std::system_error& e) {
                if (m_workers.empty()) {
                    m_queue.pop_back();
                    return std::unexpected(PluginError::task(e.what()));
                }
            }
        }
    }
    m_cv.notify_one();
    return {};
}

PluginResult<void> Runtime::spawn_blocking(Job work)
{
    reap_finished();
    auto done = std::make_shared<bool>(false);
    std::lock_guard lock(m_blocking_mutex);
    try {
        m_blocking.push_back({std::thread([this, done, work = std::move(work)]() mutable {
                                  work();
                                  work = nullptr; // release what the work holds before it counts as finished
                                  std::lock_guard l(m_blocking_mutex);
                                  *done = true;
                              }),
                              done});
    } catch (const std::system_error& e) {
        return std::unexpected(PluginError::task(e.what()));
    }
    return {};
}

void Runtime::reap_finished()
{
    std::list<Blocking> finished;
    {
        std::lock_guard lock(m_blocking_mutex);
        for (auto it = m_blocking.begin(); it != m_blocking.end();) {
            auto next = std::next(it);
            if (*it->done)
                finished.splice(finished.end(), m_blocking, it);
            it = next;
        }
    }
    for (auto& b : finished)
        b.thread.join();
}

void Runtime::work_loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            ++m_idle;
            m_cv.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            --m_idle;
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job();
    }
}

} // namespace vellum::plugin
