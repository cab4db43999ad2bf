/*
 * Runs save jobs on one worker thread and reports each result on the event loop. save() only
 * replaces the waiting job and wakes the thread, so a burst of saves writes the newest contents
 * once.
 */
#include "file_saver.h"

#include <asio/post.hpp>

#include <utility>

namespace velmora {

// thread_ is declared last, so everything run() touches exists before it starts.
FileSaver::FileSaver(asio::io_context& io, Done done) : io_(io), done_(std::move(done)), thread_([this] { run(); })
{
}

FileSaver::~FileSaver()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void FileSaver::save(Job job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ = std::move(job);
    }
    wake_.notify_one();
}

void FileSaver::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || waiting_; });
            if (!waiting_)
                return;
            job = std::exchange(waiting_, nullptr);
        }
        std::string error;
        job(error);
        asio::post(io_, [done = done_, error] {
            if (done)
                done(error);
        });
    }
}

}  // namespace velmora
