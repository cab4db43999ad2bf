// Saves a file off the event loop, so that the room never waits for the disk: only the newest
// contents matter, so a save asked for while another is under way replaces any still waiting.
// What happened is told back on the event loop.
#pragma once

#include <asio/io_context.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora {

class FileSaver {
public:
    // Makes the file and writes it; false, with why, when it could not.
    using Job = std::function<bool(std::string& error)>;
    // On the event loop, after each save: an empty error when it succeeded.
    using Done = std::function<void(const std::string& error)>;

    FileSaver(asio::io_context& io, Done done);
    // Runs the save still waiting, if any, and stops.
    ~FileSaver();
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;

    void save(Job job);

private:
    void run();

    asio::io_context& io_;
    Done done_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Job waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmora
