/*
 * Runs submitted tasks in order on one thread. submit pushes a task under the mutex and wakes the
 * thread, which waits on ready_ until there is a task or stop_ is set, and runs each task outside
 * the lock.
 */
#include "worker.h"

#include <utility>

namespace velmora {

// thread_ is declared last, so the thread starts only after the mutex, the queue and the flags it
// reads are built.
Worker::Worker(std::size_t max_queued) : max_queued_(max_queued), thread_([this] { run(); })
{
}

Worker::~Worker()
{
    join();
}

bool Worker::submit(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || tasks_.size() >= max_queued_)
            return false;
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void Worker::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        tasks_.clear();
    }
    stopping_ = true;
    ready_.notify_all();
}

void Worker::join()
{
    stop();
    if (thread_.joinable())
        thread_.join();
}

void Worker::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_)
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace velmora
