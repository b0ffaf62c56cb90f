#pragma once

#include <juce_core/juce_core.h>

#include <random>

/** The inputs the split and load benchmarks run on. */
namespace sample
{
    constexpr size_t blockSize = 64 << 20; // 64 MiB

    /** Back-to-back F0 … F7 messages of messageSize bytes each (7-bit data in between); the tail
        that no whole message fits is zeros. */
    inline juce::MemoryBlock backToBackMessages (size_t messageSize, size_t size = blockSize)
    {
        juce::MemoryBlock block (size, true);
        auto* bytes = static_cast<juce::uint8*> (block.getData());

        for (size_t start = 0; start + messageSize <= size; start += messageSize)
        {
            bytes[start] = 0xf0;

            for (size_t i = 1; i + 1 < messageSize; ++i)
                bytes[start + i] = (juce::uint8) ((start / messageSize * 31 + i) & 0x7f);

            bytes[start + messageSize - 1] = 0xf7;
        }

        return block;
    }

    /** Uniformly random bytes from a fixed seed: every run splits the same block. */
    inline juce::MemoryBlock randomBytes (size_t size = blockSize)
    {
        juce::MemoryBlock block (size, false);
        auto* bytes = static_cast<juce::uint8*> (block.getData());
        std::mt19937 generator (20240601u);

        for (size_t i = 0; i < size; ++i)
            bytes[i] = (juce::uint8) (generator() & 0xff);

        return block;
    }
}
