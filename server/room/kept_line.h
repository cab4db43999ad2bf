// One line of the room's record of what was said, as newcomers are shown it and as the history
// database keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

struct KeptLine {
    std::int64_t at_ms = 0;  // when the room saw it: UTC milliseconds since the epoch
    enum class Kind : char { Text = 'T', Action = 'A', Notice = 'O' } kind = Kind::Text;
    std::string name;  // the speaker as shown ("alice", "guest-3"); empty for the operator's notice
    // As the room saw it: one message, cleaned, up to 4,096 bytes. Not UTF-8: Windows-1252 bytes
    // 0x80-0xFF occur.
    std::string text;
};

// What a kept line costs beyond its name and text: its id, time and kind, the folded copy of its
// name with its index entry, and SQLite's headers of the row and of the entry.
constexpr std::size_t kKeptLineOverheadBytes = 64;

// A line's share of the record's byte bound.
inline std::size_t KeptBytes(const KeptLine& line)
{
    return line.name.size() + line.text.size() + kKeptLineOverheadBytes;
}

}  // namespace velmora
