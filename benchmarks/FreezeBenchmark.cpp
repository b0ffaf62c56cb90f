// How long the message loop takes to serve an input event while a pedal talks: the log already
// holds 5,000, 10,000 or 20,000 lines and 50 incoming lines a second arrive on a thread for 10 s
// (tests/IncomingLinesHarness.h). An input event is a byte written into a pipe that the loop
// watches, every 100 ms, the way the X connection's clicks and keys reach the program. Prints the
// median and maximum wait, how many events were still unread 60 s after the lines stopped, and
// the pace of a 100 ms timer meanwhile.
//   usage: virida_freeze_benchmark [SECONDS [LINES...]]

#include "IncomingLinesHarness.h"

#include <cstdio>
#include <vector>

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    incoming_lines::Settings settings;
    settings.seconds = argc > 1 ? juce::String (argv[1]).getIntValue() : 10;

    std::vector<int> levels;

    for (int i = 2; i < argc; ++i)
        levels.push_back (juce::String (argv[i]).getIntValue());

    if (levels.empty())
        levels = { 5000, 10000, 20000 };

    std::printf ("%d s of %d incoming lines/s, an input event every %d ms\n",
                 settings.seconds, settings.linesPerSecond, settings.eventGapMilliseconds);
    std::printf ("%8s %14s %14s %10s %16s %16s\n", "lines", "wait median", "wait max", "unread", "100 ms timer mean", "100 ms timer max");

    for (const auto lineCount : levels)
    {
        MainComponent component;
        const MainComponentProbe probe (component);
        MainComponentProbe::pump (200);
        incoming_lines::prefillLog (probe, lineCount);

        const auto result = incoming_lines::run (component, settings);

        double timerSum = 0.0;

        for (const auto interval : result.timerIntervals)
            timerSum += interval;

        const auto timerMean = result.timerIntervals.empty() ? 0.0 : timerSum / (double) result.timerIntervals.size();

        std::printf ("%8d %11.1f ms %11.1f ms %6d/%-3d %13.1f ms %13.1f ms\n",
                     lineCount, result.median (result.waits), result.maximum (result.waits),
                     result.eventsUnserved, result.eventsWritten, timerMean, result.maximum (result.timerIntervals));
        std::fflush (stdout);

        MainComponentProbe::pump (300);
    }

    return 0;
}
