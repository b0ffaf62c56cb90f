// Checks the SysEx splitting rule on whatever bytes the fuzzer comes up with:
//  - each message starts with F0, ends with F7 and holds no earlier F7;
//  - messages lie inside the block, do not overlap and come in file order;
//  - the list is exactly what a plain byte-by-byte walk of the rule finds, so every complete
//    F0 ... F7 run of the block is a message and nothing else is;
//  - splitting the same block again gives the same list;
//  - the messages, put one after another, split into themselves again.
// Any broken rule aborts, which libFuzzer reports with the input that did it.

#include "MainComponent.h"
#include "SysExReference.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
    using Message = SysExRun;
    using Messages = std::vector<Message>;

    void fail (const char* what, size_t index)
    {
        std::fprintf (stderr, "split rule broken at message %zu: %s\n", index, what);
        std::abort();
    }

    Messages split (const uint8_t* data, size_t size)
    {
        Messages messages;

        forEachSysExMessage (data, size, [&] (const juce::uint8* first, size_t length)
        {
            if (first < data || first > data + size)
                fail ("starts outside the block", messages.size());

            messages.push_back ({ (size_t) (first - data), length });
        });

        return messages;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto messages = split (data, size);

    size_t previousEnd = 0;

    for (size_t index = 0; index < messages.size(); ++index)
    {
        const auto [offset, length] = messages[index];

        if (length < 2)
            fail ("shorter than F0 F7", index);

        if (offset > size || length > size - offset)
            fail ("runs past the end of the block", index);

        if (offset < previousEnd)
            fail ("overlaps or precedes the message before it", index);

        if (data[offset] != 0xf0)
            fail ("does not start with F0", index);

        if (data[offset + length - 1] != 0xf7)
            fail ("does not end with F7", index);

        for (size_t k = offset + 1; k < offset + length - 1; ++k)
            if (data[k] == 0xf7)
                fail ("holds an F7 before its end", index);

        previousEnd = offset + length;
    }

    if (messages != sysExRunsByteByByte (data, size))
        fail ("differs from the byte-by-byte walk", 0);

    if (split (data, size) != messages)
        fail ("a second split gives another list", 0);

    std::vector<uint8_t> joined;

    for (const auto& message : messages)
        joined.insert (joined.end(), data + message.offset, data + message.offset + message.length);

    const auto again = split (joined.data(), joined.size());

    if (again.size() != messages.size())
        fail ("the joined messages split into another number", again.size());

    for (size_t index = 0, offset = 0; index < messages.size(); offset += messages[index].length, ++index)
        if (! (again[index] == Message { offset, messages[index].length }))
            fail ("the joined messages split differently", index);

    return 0;
}
