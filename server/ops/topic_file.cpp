/*
 * Keeps the room's topic in one file across restarts. load reads it back at start: it drops one
 * trailing line end and returns nothing, with a log line, when the read fails or TopicProblem
 * rejects the text. keep hands each new topic to the FileSaver as a job that replaces the whole
 * file, and an empty topic becomes an empty file.
 */
#include "topic_file.h"

#include "server_limits.h"
#include "whole_file.h"

namespace velmora {

TopicFile::TopicFile(asio::io_context& io, std::string path, LogSink log)
    : path_(std::move(path)), log_(std::move(log)), saver_(io, [this](const std::string& error) {
          // An empty error means the write succeeded, and without a log sink a failure goes
          // unreported.
          if (!error.empty() && log_)
              log_("could not save the topic in " + path_ + ": " + error + "; it holds until the server stops");
      })
{
}

std::string TopicFile::load() const
{
    std::string contents;
    std::string error;
    // Room for a line end, and for a longer file to be told apart from a topic.
    const FileRead read = ReadWholeFile(path_, kTopicMaxBytes + 2, contents, error);
    if (read == FileRead::Missing)
        return {};
    if (read == FileRead::Read && !contents.empty() && contents.back() == '\n')
        contents.pop_back();
    const std::string problem = read == FileRead::Read ? TopicProblem(contents) : error;
    if (problem.empty())
        return contents;
    if (log_)
        log_("the topic in " + path_ + " is not used: " + problem);
    return {};
}

void TopicFile::keep(const std::string& topic, bool)
{
    // The job captures copies of the path and the text, so it does not read this object's fields
    // when it runs.
    saver_.save([path = path_, contents = topic.empty() ? std::string() : topic + "\n"](std::string& error) {
        return ReplaceFile(path, contents, error);
    });
}

}  // namespace velmora
