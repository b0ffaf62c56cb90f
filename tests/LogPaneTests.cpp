// The log pane under incoming lines: what it holds and in which order, how many inserts it
// takes, and that a long log with a pedal talking does not keep the loop from its other work.

#include "IncomingLinesHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace
{
    using Bytes = std::vector<juce::uint8>;

    juce::MidiMessage messageFrom (const Bytes& bytes)
    {
        return juce::MidiMessage (bytes.data(), (int) bytes.size(), 0.0);
    }

    /** Counts the pane's inserts: each one posts one change notice to its listeners. */
    struct InsertCounter : juce::TextEditor::Listener
    {
        void textEditorTextChanged (juce::TextEditor&) override { ++inserts; }
        int inserts = 0;
    };

    struct LogPane : ::testing::Test
    {
        LogPane()
        {
            MainComponentProbe::pump (100); // the device lists' first selection notifications
            first = probe.logLines().size();
            probe.log().addListener (&counter);
        }

        ~LogPane() override { probe.log().removeListener (&counter); }

        juce::StringArray newLines() const
        {
            auto lines = probe.logLines();
            lines.removeRange (0, first);
            return lines;
        }

        /** Hands messages over on a thread of their own, as the MIDI input thread does, and
            returns once they are all handed over. */
        void handOver (const std::vector<Bytes>& messages)
        {
            std::thread input ([&]
                               {
                                   for (const auto& bytes : messages)
                                       component.handleIncomingMidiMessage (nullptr, messageFrom (bytes));
                               });
            input.join();
        }

        template <typename Condition>
        static bool pumpUntil (Condition&& condition)
        {
            return MainComponentProbe::pumpUntil (std::forward<Condition> (condition), 20000);
        }

        MainComponent component;
        MainComponentProbe probe { component };
        InsertCounter counter;
        int first = 0;
    };

    //==============================================================================
    TEST_F (LogPane, ReportsAndIncomingLinesKeepTheOrderInWhichTheyReachedTheComponent)
    {
        // Every logged kind of the monitor, and some that are not logged, between writes of every
        // form. Each step's hand-over is complete before the next write, so the order is known.
        handOver ({ { 0xf0, 0x01, 0x02, 0x03, 0x04, 0xf7 }, { 0xf8 }, { 0x90, 0x3c, 0x64 } });
        probe.logReport ("Sent SysEx message 1 of 3 (4 bytes)");
        handOver ({ { 0x9f, 0x3c, 0x64 }, { 0xa0, 0x3c, 0x40 }, { 0x90, 0x3c, 0x00 }, { 0x80, 0x3c, 0x40 } });
        probe.logMessage ("Already sending SysEx messages");
        probe.logReport ("Sent SysEx message 2 of 3 (0 bytes)");
        handOver ({ { 0xb0, 0x07, 0x7f }, { 0xe0, 0x00, 0x40 }, { 0xb0, 0x7b, 0x00 }, { 0xf0, 0xf7 }, { 0xf0, 0x01, 0xf7 } });
        probe.appendPlainLine ("a plain line");
        handOver ({ { 0xc0, 0x05 }, { 0xd0, 0x40 }, { 0xf1, 0x00 }, { 0xf2, 0x00, 0x00 }, { 0xf3, 0x01 }, { 0xf6 },
                    { 0xfa }, { 0xfb }, { 0xfc }, { 0xfe }, { 0xff } }); // none of these is logged
        probe.logReport ("SysEx transmission completed (3 messages sent)");
        handOver ({ { 0x90, 0x40, 0x01 } }); // taken in by a status tick

        ASSERT_TRUE (pumpUntil ([&] { return newLines().size() >= 18; }));
        MainComponentProbe::pump (300); // anything extra would show up here

        const auto lines = newLines();
        const juce::StringArray plain {
            "Received SysEx message (4 bytes)", "Received Note On: 60 Velocity: 100",
            "", "Sent SysEx message 1 of 3 (4 bytes)",
            "Received Note On: 60 Velocity: 100", "Received Note Off: 60", "Received Note Off: 60",
            "", "", "Sent SysEx message 2 of 3 (0 bytes)",
            "Received Controller: 7 Value: 127", "Received Controller: 123 Value: 0",
            "Received SysEx message (0 bytes)", "Received SysEx message (1 bytes)",
            "a plain line",
            "", "SysEx transmission completed (3 messages sent)",
            "Received Note On: 64 Velocity: 1"
        };
        const juce::StringArray timed { "Sent SysEx message 1 of 3 (4 bytes)", "Already sending SysEx messages",
                                        "Sent SysEx message 2 of 3 (0 bytes)", "SysEx transmission completed (3 messages sent)" };

        ASSERT_EQ (lines.size(), plain.size()) << lines.joinIntoString ("\n");

        for (int i = 0, nextTimed = 0; i < plain.size(); ++i)
        {
            if (plain[i].isEmpty())
                EXPECT_TRUE (isTimedEntry (lines[i], timed[nextTimed++])) << "line " << i << ": " << lines[i];
            else
                EXPECT_EQ (lines[i], plain[i]) << "line " << i;
        }
    }

    TEST_F (LogPane, AWriteTakesTheWaitingLinesWithItsOwnInOneInsert)
    {
        struct Case
        {
            const char* name;
            int waiting;
            std::function<void (const MainComponentProbe&)> write;
            int ownLines;
        };

        const std::vector<Case> cases {
            { "a report", 0, [] (const MainComponentProbe& p) { p.logReport ("Disconnected from MIDI device"); }, 2 },
            { "a report after 3 incoming lines", 3, [] (const MainComponentProbe& p) { p.logReport ("Disconnected from MIDI device"); }, 2 },
            { "a timed entry after 1 incoming line", 1, [] (const MainComponentProbe& p) { p.logMessage ("Device selection changed"); }, 1 },
            { "a plain line after 500 incoming lines", 500, [] (const MainComponentProbe& p) { p.appendPlainLine ("plain"); }, 1 },
            { "a status tick after 2,000 incoming lines", 2000, [] (const MainComponentProbe&) { MainComponentProbe::pump (250); }, 0 },
        };

        int nextValue = 0;

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            MainComponentProbe::pump (250); // a status tick takes what may still wait
            const auto before = probe.logLines().size();

            std::vector<Bytes> messages;

            for (int i = 0; i < c.waiting; ++i, ++nextValue)
                messages.push_back ({ 0xb0, (juce::uint8) (nextValue / 128 % 128), (juce::uint8) (nextValue % 128) });

            handOver (messages);
            counter.inserts = 0;
            c.write (probe);
            MainComponentProbe::pump (20); // delivers the change notices

            EXPECT_EQ (counter.inserts, 1);

            const auto lines = probe.logLines();
            ASSERT_EQ (lines.size(), before + c.waiting + c.ownLines);

            for (int i = 0; i < c.waiting; ++i)
                EXPECT_EQ (lines[before + i], "Received Controller: " + juce::String (messages[(size_t) i][1])
                                                  + " Value: " + juce::String (messages[(size_t) i][2]));
        }
    }

    TEST_F (LogPane, AFloodDuringReportsKeepsEveryLineInOrderAndEachReportWithItsCopy)
    {
        constexpr int incomingCount = 5000;
        std::atomic<bool> done { false };

        std::thread input ([&]
                           {
                               for (int n = 0; n < incomingCount; ++n)
                               {
                                   component.handleIncomingMidiMessage (nullptr, incoming_lines::controller (n));

                                   if (n % 20 == 0)
                                       std::this_thread::sleep_for (std::chrono::milliseconds (1));
                               }

                               done = true;
                           });

        int reports = 0;

        while (! done)
        {
            probe.logReport ("Sent SysEx message " + juce::String (++reports) + " of 1000 (8 bytes)");
            MainComponentProbe::pump (1);
        }

        input.join();
        ASSERT_TRUE (pumpUntil ([&] { return newLines().size() >= incomingCount + 2 * reports; }));
        MainComponentProbe::pump (300);

        const auto lines = newLines();
        ASSERT_EQ (lines.size(), incomingCount + 2 * reports);

        int nextIncoming = 0, nextReport = 1;

        for (int i = 0; i < lines.size(); ++i)
        {
            if (lines[i].startsWith ("Received"))
            {
                const auto expected = incoming_lines::controller (nextIncoming++);
                ASSERT_EQ (lines[i], "Received Controller: " + juce::String (expected.getControllerNumber())
                                         + " Value: " + juce::String (expected.getControllerValue())) << "line " << i;
            }
            else
            {
                const auto text = "Sent SysEx message " + juce::String (nextReport++) + " of 1000 (8 bytes)";
                ASSERT_TRUE (isTimedEntry (lines[i], text)) << "line " << i << ": " << lines[i];
                ASSERT_LT (i + 1, lines.size());
                ASSERT_EQ (lines[++i], text) << "the plain copy must follow its entry at once";
            }
        }
    }

   #if JUCE_LINUX || JUCE_BSD
    TEST_F (LogPane, ALongLogWithAPedalTalkingLeavesTheLoopFreeForInputEvents)
    {
        // 20,000 lines and 50 incoming lines a second for 5 s. When each line took an insert of
        // its own, the inserts outran the lines, the loop's queue never emptied, and an input
        // event waited until the lines stopped and the queue had drained: seconds. With the
        // lines taken in by the status tick, an event waits for at most an insert or two. The
        // bound is counted in inserts on this machine, as measured here, and is never below 0.5 s.
        incoming_lines::prefillLog (probe, 20000);

        std::vector<double> insertTimes;

        for (int i = 0; i < 3; ++i)
        {
            const auto started = juce::Time::getMillisecondCounterHiRes();
            probe.appendPlainLine ("Sent SysEx message 1 of 1 (254 bytes)");
            insertTimes.push_back (juce::Time::getMillisecondCounterHiRes() - started);
        }

        std::sort (insertTimes.begin(), insertTimes.end());
        const auto bound = std::max (500.0, 8.0 * insertTimes[1]);
        first = probe.logLines().size();

        incoming_lines::Settings settings;
        settings.seconds = 5;
        settings.eventGapMilliseconds = 100;
        settings.drainSeconds = 30;

        const auto result = incoming_lines::run (component, settings);

        ASSERT_GT (result.eventsWritten, 30);
        EXPECT_EQ (result.eventsUnserved, 0);
        EXPECT_LT (result.maximum (result.waits), bound)
            << "median wait " << result.median (result.waits) << " ms over " << result.eventsWritten
            << " events; one insert " << insertTimes[1] << " ms";

        // And every line came in, in order.
        ASSERT_TRUE (pumpUntil ([&] { return newLines().size() >= result.linesHandedOver; }));
        const auto lines = newLines();
        ASSERT_EQ (lines.size(), result.linesHandedOver);

        for (int n = 0; n < lines.size(); ++n)
        {
            const auto expected = incoming_lines::controller (n);
            ASSERT_EQ (lines[n], "Received Controller: " + juce::String (expected.getControllerNumber())
                                     + " Value: " + juce::String (expected.getControllerValue())) << "line " << n;
        }
    }
   #endif
}
