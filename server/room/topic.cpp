/*
 * Tells why a text may not be the room's topic: over the byte limit first, then any change Cleaned
 * makes; empty when it may.
 */
#include "topic.h"

#include "lines.h"
#include "server_limits.h"

namespace velmora {

std::string TopicProblem(const std::string& text)
{
    if (text.size() > kTopicMaxBytes)
        return "a topic is at most " + std::to_string(kTopicMaxBytes) + " bytes; this one is " + std::to_string(text.size());
    if (Cleaned(text) != text)
        return "a topic is one line of text, without control characters";
    return {};
}

}  // namespace velmora
