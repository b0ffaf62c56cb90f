// How long the message loop takes to serve an input event while a pedal talks: the log already
// holds 5,000, 10,000 or 20,000 lines and 50 incoming lines a second arrive on a thread for 10 s
// (tests/IncomingLinesHarness.h). An input event is a byte written into a pipe that the loop
// watches, every 100 ms, the way the X connection's clicks and keys reach the program. Prints the
// median and maximum wait, how many events were still unread 60 s after the lines stopped, and
// the pace of a 100 ms timer meanwhile.
//   --ticks   the 100 ms timer writes a report (timed entry and plain copy) each time, as a
//             transmission's ticks do; its pace is then the transmission's
//   --window  the component sits in a window on the screen (needs a display), so the pane is
//             also repainted; the time of one full repaint of the pane is printed first
//   usage: virida_freeze_benchmark [--ticks] [--window] [SECONDS [LINES...]]

#include "IncomingLinesHarness.h"

#include <cstdio>
#include <vector>

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    incoming_lines::Settings settings;
    bool onScreen = false;
    std::vector<int> numbers;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument (argv[i]);

        if (argument == "--ticks")
            settings.reportEveryTick = true;
        else if (argument == "--window")
            onScreen = true;
        else
            numbers.push_back (argument.getIntValue());
    }

    if (! numbers.empty())
        settings.seconds = numbers.front();

    std::vector<int> levels (numbers.size() > 1 ? numbers.begin() + 1 : numbers.end(), numbers.end());

    if (levels.empty())
        levels = { 5000, 10000, 20000 };

    std::printf ("%d s of %d incoming lines/s, an input event every %d ms%s%s\n",
                 settings.seconds, settings.linesPerSecond, settings.eventGapMilliseconds,
                 settings.reportEveryTick ? ", a report every 100 ms tick" : "", onScreen ? ", in a window" : "");
    std::printf ("%8s %10s %14s %14s %10s %16s %16s\n", "lines", "repaint", "wait median", "wait max", "unread", "100 ms timer mean", "100 ms timer max");

    for (const auto lineCount : levels)
    {
        MainComponent component;
        const MainComponentProbe probe (component);
        std::unique_ptr<juce::DocumentWindow> window;

        if (onScreen)
        {
            window = std::make_unique<juce::DocumentWindow> ("log pane", juce::Colours::white, juce::DocumentWindow::allButtons);
            window->setUsingNativeTitleBar (true);
            window->setContentNonOwned (&component, true);
            window->setVisible (true);
        }

        MainComponentProbe::pump (300);
        incoming_lines::prefillLog (probe, lineCount);
        probe.log().moveCaretToEnd();
        MainComponentProbe::pump (300);

        double repaint = 0.0;

        if (onScreen)
        {
            const auto started = juce::Time::getMillisecondCounterHiRes();
            [[maybe_unused]] const auto picture = probe.log().createComponentSnapshot (probe.log().getLocalBounds());
            repaint = juce::Time::getMillisecondCounterHiRes() - started;
        }

        const auto result = incoming_lines::run (component, settings);

        double timerSum = 0.0;

        for (const auto interval : result.timerIntervals)
            timerSum += interval;

        const auto timerMean = result.timerIntervals.empty() ? 0.0 : timerSum / (double) result.timerIntervals.size();

        std::printf ("%8d %7.1f ms %11.1f ms %11.1f ms %6d/%-3d %13.1f ms %13.1f ms\n",
                     lineCount, repaint, result.median (result.waits), result.maximum (result.waits),
                     result.eventsUnserved, result.eventsWritten, timerMean, result.maximum (result.timerIntervals));
        std::fflush (stdout);

        MainComponentProbe::pump (300);

        if (window != nullptr)
            window->clearContentComponent();
    }

    return 0;
}
