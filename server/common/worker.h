// A thread of its own that runs tasks one after the other, for calls that wait (on NATS, on the
// disk) and so must never run on the event loop. Its queue is bounded: a full one refuses a task
// at once rather than letting the work pile up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

class Worker {
public:
    explicit Worker(std::size_t max_queued);
    // Stops, and waits for the task under way.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // False, with nothing queued, when the queue is full or the worker stopped.
    bool submit(std::function<void()> task);
    // Takes no more tasks and drops those waiting; the one under way finishes, and its own retry
    // loops may ask stopping().
    void stop();
    // Stops, and waits for the task under way: what the tasks use may go after this.
    void join();
    bool stopping() const { return stopping_; }

private:
    void run();

    const std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velmora
