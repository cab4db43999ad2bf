// The room's topic in a file of the state directory (`topic`, the topic as one line), so that it
// survives a restart; written off the event loop whenever the topic changes, here or on another
// server.
#pragma once

#include "file_saver.h"
#include "log_sink.h"
#include "topic.h"

#include <asio/io_context.hpp>

#include <string>

namespace velmora {

class TopicFile final : public TopicStore {
public:
    TopicFile(asio::io_context& io, std::string path, LogSink log);

    // The topic the file holds; empty when there is none, or when it is not one (logged: the file
    // is left as it is until the topic changes).
    std::string load() const;
    void keep(const std::string& topic, bool ours) override;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    LogSink log_;
    FileSaver saver_;
};

}  // namespace velmora
