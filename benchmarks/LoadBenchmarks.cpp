// Loading a 64 MiB file of 256-byte messages through the component (read, then split into
// juce::MidiMessage objects, then the file label and the log entry) against a plain read of
// the same file into a juce::MemoryBlock. Both warm up first: the first load of a fresh process
// also pays for growing the heap for its quarter of a million messages.

#include "ComponentBenchmark.h"
#include "SampleData.h"

#include <benchmark/benchmark.h>

namespace
{
    /** The file, written once into a folder of its own and removed with it at exit. */
    struct SampleFile
    {
        SampleFile()
        {
            const auto messages = sample::backToBackMessages (256);
            folder.createDirectory();
            file.replaceWithData (messages.getData(), messages.getSize());
        }

        ~SampleFile() { folder.deleteRecursively(); }

        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("virida-load-benchmark", {}, false);
        juce::File file = folder.getChildFile ("messages.syx");
    };

    const juce::File& sampleFile()
    {
        static const SampleFile sample;
        return sample.file;
    }

    void loadThroughComponent (benchmark::State& state)
    {
        const auto& file = sampleFile();
        const MainComponentProbe probe (benchmarkComponent());

        for (auto _ : state)
            probe.loadFile (file);

        if (probe.messages().size() != sample::blockSize / 256)
            state.SkipWithError ("the file did not load as 256-byte messages");

        state.SetBytesProcessed ((int64_t) state.iterations() * file.getSize());
    }

    void readIntoMemoryBlock (benchmark::State& state)
    {
        const auto& file = sampleFile();
        juce::MemoryBlock data;

        for (auto _ : state)
        {
            file.loadFileAsData (data);
            benchmark::DoNotOptimize (data.getData());
        }

        state.SetBytesProcessed ((int64_t) state.iterations() * file.getSize());
    }
}

BENCHMARK (loadThroughComponent)->MinWarmUpTime (0.5)->Unit (benchmark::kMillisecond);
BENCHMARK (readIntoMemoryBlock)->MinWarmUpTime (0.5)->Unit (benchmark::kMillisecond);
