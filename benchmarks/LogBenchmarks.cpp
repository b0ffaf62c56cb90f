// The cost of one more line in the log pane when it already holds 1,000, 10,000 or 50,000
// lines, and of a transmission tick's report (timed entry and plain copy) from 1,000 to 50,000. The pane lays out its whole text on every insert, so the cost grows with the log.
// Each run appends only a few lines, so the log stays at its size within a percent.

#include "ComponentBenchmark.h"

#include <benchmark/benchmark.h>

namespace
{
    constexpr int appendsPerRun = 10;

    juce::String sentLine (int index, int total)
    {
        return "Sent SysEx message " + juce::String (index) + " of " + juce::String (total) + " (254 bytes)";
    }

    /** A log of lineCount lines as a transmission leaves it: each message gives a timed entry
        and its plain copy. Put in place at once with setText. */
    void prefillLog (const MainComponentProbe& probe, int lineCount)
    {
        const auto messageCount = lineCount / 2;
        juce::StringArray lines;
        lines.ensureStorageAllocated (lineCount);

        for (int index = 1; lines.size() < lineCount; ++index)
        {
            const auto text = sentLine (index, messageCount);
            lines.add ("12:34 - " + text);

            if (lines.size() < lineCount)
                lines.add (text);
        }

        probe.log().setText (lines.joinIntoString ("\n") + "\n", false);
    }

    template <typename Append>
    void appendLine (benchmark::State& state, Append&& append)
    {
        const MainComponentProbe probe (benchmarkComponent());
        const auto lineCount = (int) state.range (0);

        prefillLog (probe, lineCount);

        const auto text = sentLine (lineCount / 2 + 1, lineCount / 2 + 1);

        for (auto _ : state)
            append (probe, text);

        probe.log().clear();
    }

    void appendPlainLine (benchmark::State& state)
    {
        appendLine (state, [] (const MainComponentProbe& probe, const juce::String& text) { probe.appendPlainLine (text); });
    }

    void logMessage (benchmark::State& state)
    {
        appendLine (state, [] (const MainComponentProbe& probe, const juce::String& text) { probe.logMessage (text); });
    }

    /** What a transmission's tick writes: a report, its timed entry and its plain copy. */
    void logReport (benchmark::State& state)
    {
        appendLine (state, [] (const MainComponentProbe& probe, const juce::String& text) { probe.logReport (text); });
    }
}

BENCHMARK (appendPlainLine)->ArgName ("lines")->Arg (1000)->Arg (10000)->Arg (50000)
    ->Iterations (appendsPerRun)->Unit (benchmark::kMillisecond);
BENCHMARK (logMessage)->ArgName ("lines")->Arg (1000)->Arg (10000)->Arg (50000)
    ->Iterations (appendsPerRun)->Unit (benchmark::kMillisecond);
BENCHMARK (logReport)->ArgName ("lines")->Arg (1000)->Arg (5000)->Arg (10000)->Arg (20000)->Arg (30000)->Arg (50000)
    ->Iterations (appendsPerRun)->Unit (benchmark::kMillisecond);
