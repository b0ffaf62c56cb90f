#pragma once

// Incoming lines against a long log: a thread hands the component controller messages at a
// steady rate, as a pedal does, while the message loop runs. Meanwhile a second thread writes a
// byte into a pipe that the loop watches (LinuxEventLoop::registerFdCallback), which is how the
// X connection's clicks and keys reach the program; the time from a write until the loop reads
// the byte is how long the window would take to answer an input event. A 100 ms timer shows how
// the program's own 100 ms timers keep their pace.

#include "MainComponentProbe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#if JUCE_LINUX || JUCE_BSD
 #include <fcntl.h>
 #include <poll.h>
 #include <unistd.h>
#endif

namespace incoming_lines
{
    /** A log of lineCount lines as a transmission leaves it: each message gives a timed entry
        and its plain copy. Put in place at once with setText. */
    inline void prefillLog (const MainComponentProbe& probe, int lineCount)
    {
        const auto messageCount = lineCount / 2;
        juce::StringArray lines;
        lines.ensureStorageAllocated (lineCount);

        for (int index = 1; lines.size() < lineCount; ++index)
        {
            const auto text = "Sent SysEx message " + juce::String (index) + " of " + juce::String (messageCount) + " (254 bytes)";
            lines.add ("12:34 - " + text);

            if (lines.size() < lineCount)
                lines.add (text);
        }

        probe.log().setText (lines.joinIntoString ("\n") + "\n", false);
    }

    /** The controller message that the nth incoming line reports. */
    inline juce::MidiMessage controller (int n)
    {
        return juce::MidiMessage::controllerEvent (1, 1 + (n / 128) % 100, n % 128);
    }

    struct Result
    {
        std::vector<double> waits;          // ms from each event's write until the loop read it (sorted)
        int eventsWritten = 0;
        int eventsUnserved = 0;             // still unread when the run gave up; their waits are lower bounds
        int linesHandedOver = 0;
        std::vector<double> timerIntervals; // ms between the 100 ms timer's callbacks (sorted)

        double median (const std::vector<double>& v) const { return v.empty() ? 0.0 : v[v.size() / 2]; }
        double maximum (const std::vector<double>& v) const { return v.empty() ? 0.0 : v.back(); }
    };

    struct Settings
    {
        int seconds = 10;           // how long the lines come in
        int linesPerSecond = 50;
        int eventGapMilliseconds = 100;
        int drainSeconds = 60;      // how long to wait afterwards for the events still unread
        bool reportEveryTick = false; // the 100 ms timer writes a report each time, as a transmission does
    };

   #if JUCE_LINUX || JUCE_BSD
    /** Runs the message loop while the lines come in; see the top of this file. */
    inline Result run (MainComponent& component, const Settings& settings)
    {
        using Clock = std::chrono::steady_clock;
        const auto msSince = [] (Clock::time_point t) { return std::chrono::duration<double, std::milli> (Clock::now() - t).count(); };

        Result result;
        std::mutex lock;
        std::vector<Clock::time_point> writeTimes;
        size_t eventsRead = 0;

        int fds[2] = { -1, -1 };

        if (::pipe (fds) != 0)
            return result;

        ::fcntl (fds[0], F_SETFL, ::fcntl (fds[0], F_GETFL) | O_NONBLOCK);

        juce::LinuxEventLoop::registerFdCallback (fds[0], [&] (int fd)
        {
            char bytes[64];

            for (auto count = ::read (fd, bytes, sizeof (bytes)); count > 0; count = ::read (fd, bytes, sizeof (bytes)))
            {
                const std::lock_guard<std::mutex> guard (lock);

                for (ssize_t i = 0; i < count && eventsRead < writeTimes.size(); ++i)
                    result.waits.push_back (msSince (writeTimes[eventsRead++]));
            }
        });

        struct PaceTimer : juce::Timer
        {
            explicit PaceTimer (MainComponent& c, bool withReports) : probe (c), writeReports (withReports) {}

            void timerCallback() override
            {
                const auto now = Clock::now();

                if (last != Clock::time_point())
                    intervals.push_back (std::chrono::duration<double, std::milli> (now - last).count());

                last = now;

                if (writeReports)
                    probe.logReport ("Sent SysEx message " + juce::String (++reports) + " of 1000 (62 bytes)");
            }

            MainComponentProbe probe;
            bool writeReports;
            int reports = 0;
            Clock::time_point last;
            std::vector<double> intervals;
        } paceTimer (component, settings.reportEveryTick);

        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds (settings.seconds);
        std::atomic<int> handedOver { 0 };

        std::thread pedal ([&]
        {
            const auto gap = std::chrono::microseconds (1000000 / settings.linesPerSecond);

            for (int n = 0; start + n * gap < end; ++n)
            {
                std::this_thread::sleep_until (start + n * gap);
                component.handleIncomingMidiMessage (nullptr, controller (n));
                ++handedOver;
            }
        });

        std::thread user ([&]
        {
            const auto gap = std::chrono::milliseconds (settings.eventGapMilliseconds);

            for (int n = 1; start + n * gap < end; ++n)
            {
                std::this_thread::sleep_until (start + n * gap);

                {
                    const std::lock_guard<std::mutex> guard (lock);
                    writeTimes.push_back (Clock::now());
                }

                const char byte = 1;
                [[maybe_unused]] const auto written = ::write (fds[1], &byte, 1);
            }
        });

        paceTimer.startTimer (100);

        while (Clock::now() < end)
            MainComponentProbe::pump (10);

        paceTimer.stopTimer();
        pedal.join();
        user.join();

        const auto giveUpAt = Clock::now() + std::chrono::seconds (settings.drainSeconds);

        for (;;)
        {
            {
                const std::lock_guard<std::mutex> guard (lock);

                if (eventsRead == writeTimes.size() || Clock::now() >= giveUpAt)
                    break;
            }

            MainComponentProbe::pump (10);
        }

        juce::LinuxEventLoop::unregisterFdCallback (fds[0]);
        ::close (fds[0]);
        ::close (fds[1]);

        const std::lock_guard<std::mutex> guard (lock);
        result.eventsWritten = (int) writeTimes.size();
        result.eventsUnserved = (int) (writeTimes.size() - eventsRead);

        for (auto i = eventsRead; i < writeTimes.size(); ++i)
            result.waits.push_back (msSince (writeTimes[i]));

        result.linesHandedOver = handedOver;
        result.timerIntervals = std::move (paceTimer.intervals);
        std::sort (result.waits.begin(), result.waits.end());
        std::sort (result.timerIntervals.begin(), result.timerIntervals.end());
        return result;
    }
   #endif
}
