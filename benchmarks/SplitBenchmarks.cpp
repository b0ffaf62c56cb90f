// Splitting a block into SysEx messages: forEachSysExMessage against the cheapest possible scan
// (memchr for an F0, then for the next F7, repeat), in bytes per second over 64 MiB.

#include "MainComponent.h"
#include "SampleData.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{
    // Each value doubles as the benchmark argument and as the index into `input`'s array, so
    // `DenseRange (messages256, randomBytes)` runs 0, 1 and 2.
    enum Input : int64_t { messages256, messages6, randomBytes };

    const juce::MemoryBlock& input (int64_t kind)
    {
        // Built once, on the first call, before any timed loop starts, so generating the three 64
        // MiB blocks is never measured.
        static const juce::MemoryBlock blocks[] { sample::backToBackMessages (256),
                                                  sample::backToBackMessages (6),
                                                  sample::randomBytes() };
        return blocks[kind];
    }

    void split (benchmark::State& state)
    {
        const auto& block = input (state.range (0));
        const auto* data = static_cast<const juce::uint8*> (block.getData());

        for (auto _ : state)
        {
            size_t total = 0;
            // Summing the lengths gives the callback work the optimiser cannot drop.
            forEachSysExMessage (data, block.getSize(), [&total] (const juce::uint8*, size_t length) { total += length; });
            benchmark::DoNotOptimize (total);
        }

        // Counts the whole block per iteration, so the rate is bytes per second whatever the
        // message size.
        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) block.getSize());
    }

    void memchrBaseline (benchmark::State& state)
    {
        const auto& block = input (state.range (0));
        const auto* data = static_cast<const juce::uint8*> (block.getData());
        const auto* end = data + block.getSize();

        for (auto _ : state)
        {
            size_t count = 0;

            // `count` grows once per complete F0…F7 pair, and the scan resumes after that F7. For
            // example, F0 01 F7 F0 02 F7 gives 2. An F0 with no later F7 ends the scan.
            for (const auto* cursor = data;; ++count)
            {
                const auto* first = static_cast<const juce::uint8*> (std::memchr (cursor, 0xf0, (size_t) (end - cursor)));

                if (first == nullptr)
                    break;

                // The search starts after the F0. If the F0 is the last byte, the length is zero
                // and `memchr` finds nothing.
                const auto* last = static_cast<const juce::uint8*> (std::memchr (first + 1, 0xf7, (size_t) (end - first - 1)));

                if (last == nullptr)
                    break;

                cursor = last + 1;
            }

            benchmark::DoNotOptimize (count);
        }

        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) block.getSize());
    }
}

// input: 0 = back-to-back 256-byte messages, 1 = back-to-back 6-byte messages, 2 = random bytes
BENCHMARK (split)->ArgName ("input")->DenseRange (messages256, randomBytes)->Unit (benchmark::kMillisecond);
BENCHMARK (memchrBaseline)->ArgName ("input")->DenseRange (messages256, randomBytes)->Unit (benchmark::kMillisecond);
