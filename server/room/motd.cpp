/*
 * Appends the message-of-the-day file's lines to `lines`, stripping CRs.
 */
#include "motd.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velmora {

bool ReadMotd(const std::string& path, std::vector<std::string>& lines, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Binary mode keeps the CR of a CRLF ending, so it is dropped here.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    // bad() alone, since getline's eof and fail mark the normal end; lines read before a read
    // error stay appended.
    if (in.bad()) {
        error = "read error";
        return false;
    }
    return true;
}

}  // namespace velmora
