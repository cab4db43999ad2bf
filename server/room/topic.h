// Where the room's topic is kept beyond this server's memory: a file of its state directory, and
// with NATS the room's bucket, so that it holds on every server and across restarts.
#pragma once

#include <string>

namespace velmora {

class TopicStore {
public:
    // The topic changed (empty: cleared); `ours` when this server's operator changed it, else it
    // came from another server.
    virtual void keep(const std::string& topic, bool ours) = 0;

protected:
    ~TopicStore() = default;
};

// Why `text` may not be the room's topic (more than kTopicMaxBytes, or not one line of text),
// wherever it comes from; empty when it may.
std::string TopicProblem(const std::string& text);

}  // namespace velmora
