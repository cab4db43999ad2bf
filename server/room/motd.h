// The message of the day: the lines each newcomer is shown after the greeting, as the operator
// wrote them in a file (--motd), read at start and again on reload.
#pragma once

#include <string>
#include <vector>

namespace velmora {

// The file's lines, a CR before each line end taken off; false, and why, when it cannot be read.
bool ReadMotd(const std::string& path, std::vector<std::string>& lines, std::string& error);

}  // namespace velmora
