/*
 * Drives a MainComponent through MainComponentProbe to check which incoming MIDI messages become
 * log lines, and how the Send and Connect buttons behave while nothing is connected. Each test
 * gets a fresh component from the fixture. The fixture first pumps the messages posted during
 * construction, then marks the log's length, so newLines() returns only what the test itself
 * caused. Incoming messages go straight to handleIncomingMidiMessage, sometimes from another
 * thread. Their lines only appear once the message loop is pumped, so tests pump until the
 * expected lines are in and then compare them exactly.
 */
#include "MainComponentProbe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
    using Bytes = std::vector<juce::uint8>;
    using Lines = std::vector<std::string>;

    // Compared with the probe's status colour; the Status test waits until the component shows it
    // before clicking Connect.
    const juce::Colour red { 0xffff0000 };

    // Wraps raw bytes, status byte first, as a MidiMessage stamped at time 0, so each test case
    // can be written as a plain byte list.
    juce::MidiMessage messageFrom (const Bytes& bytes)
    {
        return juce::MidiMessage (bytes.data(), (int) bytes.size(), 0.0);
    }

    // Hex text of the bytes, used only to label failing cases in SCOPED_TRACE output.
    juce::String hex (const Bytes& bytes)
    {
        return juce::String::toHexString (bytes.data(), (int) bytes.size());
    }

    /** A SysEx message carrying the given number of data bytes. */
    Bytes sysEx (size_t dataBytes)
    {
        // Every byte starts as 0x11 and then the two ends are replaced, e.g. sysEx (3) gives F0 11
        // 11 11 F7, which the log should report as 3 bytes.
        Bytes bytes (dataBytes + 2, 0x11);
        bytes.front() = 0xf0;
        bytes.back() = 0xf7;
        return bytes;
    }

    /** Writes a file with exactly these bytes (the framework deletes a file given no data). */
    bool writeFile (const juce::File& file, const Bytes& bytes)
    {
        // An empty file is made by deleting and recreating it, and it only counts as written if
        // the file then exists.
        if (bytes.empty())
            return file.deleteFile() && file.create().wasOk() && file.existsAsFile();

        return file.replaceWithData (bytes.data(), bytes.size());
    }

    // Forwards to the probe's one-argument pumpUntil, for tests that do not pass their own limit.
    template <typename Condition>
    bool pumpUntil (Condition&& condition)
    {
        return MainComponentProbe::pumpUntil (std::forward<Condition> (condition));
    }

    /** A component past its start-up entries, and the log lines added since a chosen point. */
    struct ComponentFixture : ::testing::Test
    {
        ComponentFixture()
        {
            MainComponentProbe::pumpPosted(); // the device lists' first selection notifications
            // Marking after the pump keeps the start-up lines out of every newLines() result.
            markLog();
        }

        // Called again inside loops so each case compares only its own lines; linesBefore is an
        // index into logLines().
        void markLog() { linesBefore = probe.logLines().size(); }

        Lines newLines() const
        {
            const auto lines = probe.logLines();
            Lines result;

            // Copies the lines from linesBefore onward; if the log holds no more lines than that,
            // the result is empty.
            for (auto i = linesBefore; i < lines.size(); ++i)
                result.push_back (lines[i].toStdString());

            return result;
        }

        MainComponent component;
        // Declared after component, and members are built in declaration order, so the component
        // already exists when the probe is built from it.
        MainComponentProbe probe { component };
        int linesBefore = 0;
    };

    //==============================================================================
    using Monitor = ComponentFixture;

    // One row of the monitor table: the raw incoming bytes and the one line they must add.
    struct IncomingCase
    {
        Bytes bytes;
        const char* expectedLine; // nullptr: not logged
    };

    TEST_F (Monitor, EachLoggedKindAddsOnePlainLineAndOtherKindsNone)
    {
        // SysEx sizes count only the bytes between F0 and F7: F0 01 02 03 04 F7 reports 4 and bare
        // F0 F7 reports 0. The 0x90 and 0x9f rows give the same text, and a Note On with velocity
        // 0 is expected as Note Off. Rows with nullptr must add no line at all.
        const IncomingCase cases[] {
            { { 0xf0, 0x01, 0x02, 0x03, 0x04, 0xf7 }, "Received SysEx message (4 bytes)" },
            { { 0xf0, 0xf7 },                         "Received SysEx message (0 bytes)" },
            { { 0xf0, 0x01, 0xf7 },                   "Received SysEx message (1 bytes)" },
            { sysEx (1000),                           "Received SysEx message (1000 bytes)" },
            { { 0x90, 0x3c, 0x64 },                   "Received Note On: 60 Velocity: 100" },
            { { 0x9f, 0x3c, 0x64 },                   "Received Note On: 60 Velocity: 100" },
            { { 0x90, 0x3c, 0x00 },                   "Received Note Off: 60" },
            { { 0x80, 0x3c, 0x40 },                   "Received Note Off: 60" },
            { { 0xb0, 0x07, 0x7f },                   "Received Controller: 7 Value: 127" },
            { { 0xb0, 0x7b, 0x00 },                   "Received Controller: 123 Value: 0" },
            { { 0xa0, 0x3c, 0x40 },                   nullptr },
            { { 0xc0, 0x05 },                         nullptr },
            { { 0xd0, 0x40 },                         nullptr },
            { { 0xe0, 0x00, 0x40 },                   nullptr },
            { { 0xf1, 0x00 },                         nullptr },
            { { 0xf2, 0x00, 0x00 },                   nullptr },
            { { 0xf3, 0x01 },                         nullptr },
            { { 0xf6 },                               nullptr },
            { { 0xf8 },                               nullptr },
            { { 0xfa },                               nullptr },
            { { 0xfb },                               nullptr },
            { { 0xfc },                               nullptr },
            { { 0xfe },                               nullptr },
            { { 0xff },                               nullptr },
        };

        for (const auto& c : cases)
        {
            // Labels any failure with the case's bytes in hex.
            SCOPED_TRACE (hex (c.bytes).toStdString());

            // A logged message follows each case: once its line is in, the case's own line
            // (if any) is in too, and a line that should not be there cannot come later.
            const std::string marker = "Received Controller: 1 Value: 2";
            markLog();
            component.handleIncomingMidiMessage (nullptr, messageFrom (c.bytes));
            component.handleIncomingMidiMessage (nullptr, messageFrom ({ 0xb0, 0x01, 0x02 }));
            // The result is not checked here: a timeout shows up as a mismatch in the comparison
            // below.
            MainComponentProbe::pumpUntil ([&] { return ! newLines().empty() && newLines().back() == marker; }, 5000);

            // The expected list is the case's line, if any, then the marker; e.g. the 0xf8 row
            // expects only the marker.
            auto expected = c.expectedLine != nullptr ? Lines { c.expectedLine } : Lines {};
            expected.push_back (marker);
            EXPECT_EQ (newLines(), expected);
        }
    }

    TEST_F (Monitor, FloodFromTheInputThreadKeepsItsOrder)
    {
        std::vector<juce::MidiMessage> incoming;
        Lines expected;

        // 2000 logged messages rotate through five kinds by i % 5. Each is followed by one
        // single-byte message, and every third also by a second one, and these must add no line.
        // So expected holds the logged kinds only, in order.
        for (int i = 0; i < 2000; ++i)
        {
            const auto note = (juce::uint8) (i % 128);
            const auto value = (juce::uint8) ((i * 7) % 128);

            switch (i % 5)
            {
                case 0:
                    // value | 1 keeps the velocity odd and so non-zero, so this row stays a Note
                    // On and is never logged as Note Off.
                    incoming.push_back (messageFrom ({ 0x90, note, (juce::uint8) (value | 1) }));
                    expected.push_back ("Received Note On: " + std::to_string (note)
                                        + " Velocity: " + std::to_string (value | 1));
                    break;
                case 1:
                    incoming.push_back (messageFrom ({ 0xb3, (juce::uint8) (i % 120), value }));
                    expected.push_back ("Received Controller: " + std::to_string (i % 120)
                                        + " Value: " + std::to_string (value));
                    break;
                case 2:
                    // i % 9 gives 0 to 8 data bytes, so the empty F0 F7 message is included.
                    incoming.push_back (messageFrom (sysEx ((size_t) (i % 9))));
                    expected.push_back ("Received SysEx message (" + std::to_string (i % 9) + " bytes)");
                    break;
                case 3:
                    incoming.push_back (messageFrom ({ 0x80, note, 0x40 }));
                    expected.push_back ("Received Note Off: " + std::to_string (note));
                    break;
                default:
                    // A velocity-0 Note On on another channel, expected as Note Off.
                    incoming.push_back (messageFrom ({ 0x9a, note, 0x00 }));
                    expected.push_back ("Received Note Off: " + std::to_string (note));
                    break;
            }

            incoming.push_back (messageFrom ({ 0xf8 }));

            if (i % 3 == 0)
                incoming.push_back (messageFrom ({ 0xfe }));
        }

        // All messages arrive from one other thread while this thread pumps the loop, so their
        // order must survive the hand-over between threads.
        std::thread inputThread ([&]
                                 {
                                     for (const auto& message : incoming)
                                         component.handleIncomingMidiMessage (nullptr, message);
                                 });

        // Pumping starts before join so lines are drained while the thread is still delivering. It
        // stops once at least as many lines as expected are in.
        const auto allArrived = pumpUntil ([&] { return newLines().size() >= expected.size(); });
        inputThread.join();
        MainComponentProbe::pump (50); // anything extra would show up here

        // Asserted only after join, so the thread is always joined even when lines are missing; a
        // still joinable std::thread would terminate the program when destroyed.
        ASSERT_TRUE (allArrived) << newLines().size() << " of " << expected.size() << " lines arrived";

        const auto lines = newLines();
        ASSERT_EQ (lines.size(), expected.size());

        // ASSERT stops at the first mismatch, so a shifted order reports one index instead of
        // thousands.
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ (lines[i], expected[i]) << "first difference at line " << i;
    }

    TEST_F (Monitor, LineHandedOverAfterTheComponentIsGoneIsDropped)
    {
        // A second component, apart from the fixture's, that gets three messages and is destroyed
        // before the loop is pumped.
        auto gone = std::make_unique<MainComponent>();

        // Two messages come from another thread and one from this thread. None is pumped before
        // reset, so their lines are still pending when the component goes.
        std::thread inputThread ([&]
                                 {
                                     gone->handleIncomingMidiMessage (nullptr, messageFrom ({ 0x90, 0x3c, 0x64 }));
                                     gone->handleIncomingMidiMessage (nullptr, messageFrom ({ 0xf0, 0x01, 0xf7 }));
                                 });
        inputThread.join();
        gone->handleIncomingMidiMessage (nullptr, messageFrom ({ 0xb0, 0x07, 0x7f }));

        gone.reset();

        // A new component often takes the old one's memory; the stale hand-overs must not reach it.
        auto successor = std::make_unique<MainComponent>();
        MainComponentProbe::pumpPosted(); // the hand-overs were posted before this

        // The successor may show only its own start-up lines; any Received line would be a stale
        // hand-over that reached it.
        for (const auto& line : MainComponentProbe (*successor).logLines())
            EXPECT_FALSE (line.contains ("Received")) << line;

        // The fixture's own component must not gain lines from the other component's messages
        // either.
        EXPECT_EQ (newLines(), Lines {});
    }

    //==============================================================================
    using Send = ComponentFixture;

    TEST_F (Send, RefusedWhileNotConnectedWhateverIsLoaded)
    {
        // Each content is loaded in turn. The send button is enabled after each, even with no
        // messages, so the click always reaches the connection check.
        const Bytes contents[] {
            { 0xf0, 0x01, 0xf7 },       // one message
            {},                         // empty file: no messages
            { 0x01, 0x02, 0x03, 0xf7 }, // bytes but no message
        };

        for (const auto& content : contents)
        {
            SCOPED_TRACE ("file: " + hex (content).toStdString());

            // TemporaryFile removes its file when it leaves scope at the end of each iteration.
            juce::TemporaryFile file (".syx");
            ASSERT_TRUE (writeFile (file.getFile(), content));
            probe.loadFile (file.getFile());
            ASSERT_TRUE (probe.sendButton().isEnabled());

            // Taken before the clicks so both clicks can be checked against the loaded state.
            const auto messageCount = probe.messages().size();
            const auto fileText = probe.fileLabel().getText();

            // A refusal leaves nothing behind, so a second click is refused the same way.
            for (int click = 1; click <= 2; ++click)
            {
                SCOPED_TRACE ("click " + std::to_string (click));

                markLog();
                MainComponentProbe::click (probe.sendButton());
                MainComponentProbe::pump (250); // long enough for a wrongly started transmission to tick

                const auto lines = newLines();
                // Exactly one timed error line per click, and no other line.
                ASSERT_EQ (lines.size(), 1u);
                EXPECT_TRUE (isTimedEntry (lines[0], "Error: Not connected to MIDI device")) << lines[0];

                // After a refusal no sending state, timer or port remains, and the loaded messages
                // and file label are untouched.
                EXPECT_FALSE (probe.isSending());
                EXPECT_EQ (probe.currentMessageIndex(), 0);
                EXPECT_FALSE (probe.transmissionTimerRunning());
                EXPECT_FALSE (probe.isConnected());
                EXPECT_FALSE (probe.hasOutputPort());
                EXPECT_TRUE (probe.sendButton().isEnabled());
                EXPECT_EQ (probe.messages().size(), messageCount);
                EXPECT_EQ (probe.fileLabel().getText(), fileText);
            }
        }
    }

    TEST_F (Send, DisabledButtonDoesNothing)
    {
        // Shared check: the button must already be disabled, and clicking it then adds no line and
        // starts neither sending nor the timer.
        const auto expectClickIgnored = [this]
        {
            ASSERT_FALSE (probe.sendButton().isEnabled());

            markLog();
            MainComponentProbe::click (probe.sendButton());
            MainComponentProbe::pump (100);

            EXPECT_EQ (newLines(), Lines {});
            EXPECT_FALSE (probe.isSending());
            EXPECT_FALSE (probe.transmissionTimerRunning());
        };

        {
            SCOPED_TRACE ("nothing loaded yet");
            expectClickIgnored();
        }

        {
            SCOPED_TRACE ("after a failed load");

            juce::TemporaryFile file (".syx");
            const Bytes content { 0xf0, 0x01, 0xf7 };
            ASSERT_TRUE (writeFile (file.getFile(), content));
            probe.loadFile (file.getFile());
            ASSERT_TRUE (probe.sendButton().isEnabled());

            // A sibling path that does not exist; the failed load must disable the button again,
            // even though a good file was loaded just before.
            probe.loadFile (file.getFile().getSiblingFile ("missing-" + file.getFile().getFileName()));
            expectClickIgnored();
        }
    }

    //==============================================================================
    using Status = ComponentFixture;

    TEST_F (Status, ConnectWithBothPlaceholdersChosenOpensNothingAndChangesNothing)
    {
        // Meaningful where the lists hold devices (the test VM runs these tests too): Connect
        // ignores the devices listed and opens none of them.
        ASSERT_EQ (probe.outputList().getSelectedId(), -1);
        // Both lists start on the placeholder choice, which getSelectedId reports as -1 here.
        ASSERT_EQ (probe.inputList().getSelectedId(), -1);
        // Waits for red before taking snapshots, so a later status tick cannot be mistaken for a
        // change caused by Connect.
        ASSERT_TRUE (pumpUntil ([&] { return probe.statusColour() == red; }));

        // Item counts are kept to show that Connect neither refreshes nor alters the lists.
        const auto outputItems = probe.outputList().getNumItems();
        const auto inputItems = probe.inputList().getNumItems();

        // A second click must behave like the first, showing the first left no state behind.
        for (int click = 1; click <= 2; ++click)
        {
            SCOPED_TRACE ("click " + std::to_string (click));

            MainComponentProbe::click (probe.connectButton());
            MainComponentProbe::pump (250); // a few status ticks: nothing changes

            // Since the fixture's mark, neither click may have logged anything.
            EXPECT_EQ (newLines(), Lines {});
            EXPECT_FALSE (probe.isConnected());
            EXPECT_FALSE (probe.hasOutputPort());
            EXPECT_FALSE (probe.hasInputPort());
            EXPECT_TRUE (probe.connectButton().isEnabled());
            EXPECT_FALSE (probe.disconnectButton().isEnabled());
            EXPECT_FALSE (probe.sendButton().isEnabled());
            EXPECT_EQ (probe.outputList().getSelectedId(), -1);
            EXPECT_EQ (probe.inputList().getSelectedId(), -1);
            EXPECT_EQ (probe.outputList().getNumItems(), outputItems);
            EXPECT_EQ (probe.inputList().getNumItems(), inputItems);
            EXPECT_EQ (probe.statusLabel().getText(), "Status: Disconnected");
            EXPECT_EQ (probe.statusColour(), red);
        }
    }
}
