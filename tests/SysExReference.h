#pragma once

// The splitting rule written the slow, obvious way, for tests to compare the program's own
// splitting against.

#include <cstddef>
#include <cstdint>
#include <vector>

/** Where one F0 ... F7 message lies in a block of bytes. */
struct SysExRun
{
    size_t offset;
    size_t length;

    bool operator== (const SysExRun& other) const { return offset == other.offset && length == other.length; }
};

/** The rule, walked one byte at a time: an F0 opens a message, the next F7 closes it, and an F0
    with no F7 after it ends the walk. */
inline std::vector<SysExRun> sysExRunsByteByByte (const uint8_t* data, size_t size)
{
    std::vector<SysExRun> runs;
    size_t i = 0;

    while (i < size)
    {
        if (data[i] != 0xf0)
        {
            ++i;
            continue;
        }

        size_t j = i + 1;

        while (j < size && data[j] != 0xf7)
            ++j;

        if (j == size)
            break;

        runs.push_back ({ i, j - i + 1 });
        i = j + 1;
    }

    return runs;
}
