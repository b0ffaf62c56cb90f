// Tests against a real ALSA sequencer with the snd-virmidi card loaded (inside the project's
// test VM, or on a Linux machine with those modules). alsa-utils play the pedal: `amidi` on the
// virtual card's raw ports records what the program sends and writes the pedal's answers, and
// `aseqdump` stands in for devices that come and go.

#include "PortTestSupport.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace
{
    std::atomic<bool> failNextSequencerWrite { false };

    // An instrumented build in the emulated machine cannot keep the pace: its timing is not checked.
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    constexpr bool instrumented = true;
   #elif defined (__has_feature)
    #if __has_feature (address_sanitizer) || __has_feature (thread_sanitizer)
     constexpr bool instrumented = true;
    #else
     constexpr bool instrumented = false;
    #endif
   #else
    constexpr bool instrumented = false;
   #endif
}

// The sequencer write under the framework's MIDI output, taken over so that a test can make a
// send fail the way a failing library would: by throwing. Otherwise it hands the event on.
extern "C" int snd_seq_event_output_direct (snd_seq_t* handle, snd_seq_event_t* event)
{
    if (failNextSequencerWrite.exchange (false))
        throw std::runtime_error ("the sequencer refused the event");

    using Write = int (*) (snd_seq_t*, snd_seq_event_t*);
    static const auto write = reinterpret_cast<Write> (dlsym (RTLD_NEXT, "snd_seq_event_output_direct"));
    return write (handle, event);
}

//==============================================================================
TEST_F (PortTest, ListsShowThePlaceholderThenEveryDeviceByPosition)
{
    const std::pair<juce::ComboBox*, juce::Array<juce::MidiDeviceInfo>> lists[] = {
        { &probe.outputList(), juce::MidiOutput::getAvailableDevices() },
        { &probe.inputList(), juce::MidiInput::getAvailableDevices() },
    };

    for (const auto& [list, devices] : lists)
    {
        ASSERT_EQ (list->getNumItems(), devices.size() + 1);
        EXPECT_EQ (list->getItemId (0), -1);
        EXPECT_EQ (list->getSelectedId(), -1);

        for (int position = 0; position < devices.size(); ++position)
        {
            EXPECT_EQ (list->getItemId (position + 1), position + 1);
            EXPECT_EQ (list->getItemText (position + 1), devices[position].name);
        }

        for (int index = 0; index < 4; ++index)
            EXPECT_TRUE (std::any_of (devices.begin(), devices.end(), [&] (auto& d) { return d.name == virtualPortName (index); }))
                << virtualPortName (index);
    }
}

TEST_F (PortTest, ADeviceThatAppearsLaterIsListedOnlyAfterRefresh)
{
    const auto itemsBefore = probe.outputList().getNumItems();

    juce::TemporaryFile dumpLog;
    Peer newDevice ({ "aseqdump" }, dumpLog.getFile());
    ASSERT_TRUE (pumpUntil ([&] { return juce::MidiOutput::getAvailableDevices().size() == itemsBefore; }))
        << "the new sequencer port never appeared";

    EXPECT_EQ (probe.outputList().getNumItems(), itemsBefore);

    MainComponentProbe::click (probe.refreshButton());

    EXPECT_EQ (probe.outputList().getNumItems(), itemsBefore + 1);
    EXPECT_EQ (probe.outputList().getItemText (itemsBefore), juce::MidiOutput::getAvailableDevices().getLast().name);
}

// The framework may read the system's ports only after the first window was built (JUCE 8), and
// it reads them once per process: each start runs in a process of its own. Whether that reading
// or the lists' own notifications come first varies from start to start.
TEST (FirstWindow, LogOpensWithTwoSelectionChangesOnceThePortsAreListed)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe"); // a fresh process, not a copy of this one

    for (int start = 1; start <= 5; ++start)
    {
        SCOPED_TRACE ("start " + std::to_string (start));

        EXPECT_EXIT (
            {
                MainComponent component;
                const MainComponentProbe probe { component };

                const auto listed = MainComponentProbe::pumpUntil ([&] { return probe.outputList().getNumItems() > 1; }, 20000);
                MainComponentProbe::pump (500); // time for a late notification to come in

                const auto lines = probe.logLines();
                const auto asExpected = listed && lines.size() == 2
                                     && isTimedEntry (lines[0], "Device selection changed")
                                     && isTimedEntry (lines[1], "Device selection changed");

                std::cerr << (listed ? "ports listed" : "no ports listed") << "; the log:\n"
                          << lines.joinIntoString ("\n") << std::endl;
                std::_Exit (asExpected ? 0 : 1);
            },
            ::testing::ExitedWithCode (0), "");
    }
}

//==============================================================================
TEST_F (PortTest, ConnectBothPortsThenDisconnect)
{
    auto lines = linesSince (connect (pedalOut, pedalIn));
    ASSERT_EQ (lines.size(), 4) << lines.joinIntoString ("\n");
    expectReport (lines, 0, "Connected to MIDI output device: " + virtualPortName (pedalOut));
    expectReport (lines, 2, "Connected to MIDI input device: " + virtualPortName (pedalIn));

    EXPECT_TRUE (probe.isConnected());
    EXPECT_FALSE (probe.connectButton().isEnabled());
    EXPECT_TRUE (probe.disconnectButton().isEnabled());
    EXPECT_TRUE (pumpUntil ([&] { return probe.statusLabel().getText() == "Status: Connected"; }));
    EXPECT_EQ (probe.statusColour().getARGB(), 0xff008000u);

    const auto beforeDisconnect = lineCount();
    MainComponentProbe::click (probe.disconnectButton());

    lines = linesSince (beforeDisconnect);
    ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
    expectReport (lines, 0, "Disconnected from MIDI device");
    EXPECT_FALSE (probe.isConnected());
    EXPECT_FALSE (probe.hasOutputPort());
    EXPECT_FALSE (probe.hasInputPort());
    EXPECT_TRUE (probe.connectButton().isEnabled());
    EXPECT_FALSE (probe.disconnectButton().isEnabled());
    EXPECT_TRUE (pumpUntil ([&] { return probe.statusLabel().getText() == "Status: Disconnected"; }));
    EXPECT_EQ (probe.statusColour().getARGB(), 0xffff0000u);
}

TEST_F (PortTest, OutputAloneConnectsButInputAloneDoesNot)
{
    connect (pedalOut, -1);
    EXPECT_TRUE (probe.isConnected());
    EXPECT_TRUE (probe.hasOutputPort());
    EXPECT_FALSE (probe.hasInputPort());
    EXPECT_TRUE (probe.disconnectButton().isEnabled());
    MainComponentProbe::click (probe.disconnectButton());

    // The input port opens and is heard, but the program does not count as connected.
    choose (probe.outputList(), "Select MIDI Output Device");
    auto lines = linesSince (connect (-1, pedalIn));
    ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
    expectReport (lines, 0, "Connected to MIDI input device: " + virtualPortName (pedalIn));
    EXPECT_TRUE (probe.hasInputPort());
    EXPECT_FALSE (probe.isConnected());
    EXPECT_TRUE (probe.connectButton().isEnabled());
    EXPECT_FALSE (probe.disconnectButton().isEnabled());

    pedalSends (pedalIn, "90 3C 64");
    EXPECT_TRUE (pumpUntil ([&] { return logHas ("Received Note On: 60 Velocity: 100"); }));
    EXPECT_EQ (probe.statusLabel().getText(), "Status: Disconnected");
    EXPECT_EQ (probe.statusColour().getARGB(), 0xffff0000u);
}

TEST_F (PortTest, ConnectingAgainReplacesTheInputPort)
{
    connect (-1, pedalIn);
    const auto lines = linesSince (connect (-1, 2));
    ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
    expectReport (lines, 0, "Connected to MIDI input device: " + virtualPortName (2));

    pedalSends (pedalIn, "B0 01 11");
    pedalSends (2, "B0 02 22");
    ASSERT_TRUE (pumpUntil ([&] { return logHas ("Received Controller: 2 Value: 34"); }));
    MainComponentProbe::pump (300);
    EXPECT_FALSE (logHas ("Received Controller: 1 Value: 17")) << "the replaced port is still heard";

    // With the input list on its placeholder, Connect leaves the open input port alone.
    choose (probe.inputList(), "Select MIDI Input Device");
    const auto beforeSecondClick = lineCount();
    MainComponentProbe::click (probe.connectButton());
    EXPECT_EQ (lineCount(), beforeSecondClick);
    EXPECT_TRUE (probe.hasInputPort());
}

TEST_F (PortTest, ConnectClickedAgainOnTheOpenInputLosesAndDoublesNothing)
{
    connect (-1, pedalIn);
    const auto first = lineCount();

    // The pedal talks on steadily, in bursts of four distinct controller messages, while the user
    // keeps clicking Connect with the same input chosen.
    constexpr int bursts = 150, perBurst = 4;
    juce::StringArray expected;
    juce::String script;

    for (int burst = 0; burst < bursts; ++burst)
    {
        juce::String bytes;

        for (int i = burst * perBurst; i < (burst + 1) * perBurst; ++i)
        {
            const auto controller = 16 + i / 128, value = i % 128;
            bytes << juce::String::formatted ("B0 %02X %02X ", controller, value);
            expected.add ("Received Controller: " + juce::String (controller) + " Value: " + juce::String (value));
        }

        script << "amidi -p " << rawPort (pedalIn) << " -S '" << bytes.trim() << "' || exit 1\n";
    }

    juce::TemporaryFile pedalLog;
    Peer pedal ({ "sh", "-c", script }, pedalLog.getFile());
    ASSERT_TRUE (pedal.isRunning());

    int clicks = 0;
    const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + 180000.0;

    for (; pedal.isRunning() && juce::Time::getMillisecondCounterHiRes() < giveUpAt; ++clicks)
    {
        probe.connectButton().triggerClick();
        MainComponentProbe::pumpPosted();
    }

    ASSERT_TRUE (pedal.succeeded()) << pedalLog.getFile().loadFileAsString();

    pumpUntil ([&] { return receivedLines (probe, first).size() >= expected.size(); }, 15000);
    MainComponentProbe::pump (300);

    const auto got = receivedLines (probe, first);
    juce::StringArray lost, doubled;

    for (const auto& line : expected)
    {
        const auto count = std::count (got.begin(), got.end(), line);

        if (count == 0)
            lost.add (line);
        else if (count > 1)
            doubled.add (line);
    }

    std::cout << clicks << " clicks during " << expected.size() << " messages" << std::endl;
    EXPECT_GE (clicks, 20) << "too few clicks while the pedal talked"; // some 750 here, 80 under a sanitizer
    EXPECT_TRUE (lost.isEmpty()) << lost.size() << " lost:\n" << lost.joinIntoString ("\n");
    EXPECT_TRUE (doubled.isEmpty()) << doubled.size() << " logged twice:\n" << doubled.joinIntoString ("\n");
    EXPECT_EQ (got, expected); // and in the order sent

    // Every click still reports the connection, as a timed entry and its plain copy.
    const auto reports = linesSince (first);
    const auto connectedText = "Connected to MIDI input device: " + virtualPortName (pedalIn);
    EXPECT_EQ (std::count (reports.begin(), reports.end(), connectedText), clicks);
    EXPECT_EQ (reports.size(), expected.size() + 2 * clicks);
    EXPECT_TRUE (probe.hasInputPort());
}

//==============================================================================
TEST_F (PortTest, TransmissionDeliversEveryMessageOnePerTickAndLogsEachStep)
{
    std::vector<Bytes> messages { { 0xf0, 0xf7 }, makeSysEx (8, 1), makeSysEx (300, 2), makeSysEx (4094, 3), makeSysEx (50, 4) };
    const auto count = messages.size();

    Recorder pedal (pedalOut);
    ASSERT_TRUE (pedal.ready);

    load (messages);
    connect (pedalOut, -1);
    const auto first = lineCount();

    MainComponentProbe::click (probe.sendButton());

    // The first message goes out within the click, before any tick; the ticks come every 100 ms.
    EXPECT_TRUE (probe.transmissionTimerRunning());
    EXPECT_EQ (probe.transmissionTimerInterval(), 100);
    auto lines = linesSince (first);
    ASSERT_GE (lines.size(), 4);
    expectReport (lines, 0, "Starting SysEx transmission (5 messages)");
    expectReport (lines, 2, "Sent SysEx message 1 of 5 (0 bytes)");

    // The completion comes on the tick after the last message, not with it.
    const auto lastSent = "Sent SysEx message 5 of 5 (50 bytes)";
    ASSERT_TRUE (pumpUntil ([&] { return logHas (lastSent); }));
    EXPECT_TRUE (probe.isSending());
    ASSERT_TRUE (pumpUntil ([&] { return ! probe.isSending(); }));

    lines = linesSince (first);
    ASSERT_EQ (lines.size(), (int) (2 * count + 4)) << lines.joinIntoString ("\n");
    expectReport (lines, 0, "Starting SysEx transmission (5 messages)");

    for (size_t i = 0; i < count; ++i)
        expectReport (lines, (int) (2 + 2 * i),
                      "Sent SysEx message " + juce::String (i + 1) + " of 5 (" + juce::String (messages[i].size() - 2) + " bytes)");

    expectReport (lines, (int) (2 + 2 * count), "SysEx transmission completed (5 messages sent)");
    EXPECT_FALSE (probe.transmissionTimerRunning());
    EXPECT_EQ (probe.transmissionTimerInterval(), 0);

    const auto expected = concatenate (messages, count);
    const auto received = pedal.waitFor (expected.size());
    EXPECT_EQ (received.size(), expected.size());
    EXPECT_TRUE (received == expected) << "the pedal got " << hexBytes (received).substring (0, 300);

    // Send again after a completion starts from the first message.
    const auto again = lineCount();
    MainComponentProbe::click (probe.sendButton());
    expectReport (linesSince (again), 2, "Sent SysEx message 1 of 5 (0 bytes)");
    pumpUntil ([&] { return ! probe.isSending(); });
}

TEST_F (PortTest, TransmissionPacesTheMessagesAtOneEvery100Milliseconds)
{
    // Ten short messages and an empty log, so that the pacing is all that is measured. The
    // kernel stamps each arrival at the pedal's raw port with the monotonic clock.
    std::vector<Bytes> messages;

    for (int i = 0; i < 10; ++i)
        messages.push_back (makeSysEx (16, i));

    Recorder pedal (pedalOut);
    ASSERT_TRUE (pedal.ready);

    load (messages);
    connect (pedalOut, -1);
    probe.log().clear();
    MainComponentProbe::pumpPosted();

    const auto clicked = monotonicSeconds();
    MainComponentProbe::click (probe.sendButton());
    const auto clickHandled = monotonicSeconds();

    ASSERT_TRUE (pumpUntil ([&] { return ! probe.isSending(); }, 30000));
    const auto expected = concatenate (messages, messages.size());
    ASSERT_TRUE (pedal.waitFor (expected.size()) == expected);

    const auto arrivals = pedal.stopAndGetMessageArrivals();
    ASSERT_EQ (arrivals.size(), messages.size()) << "the pedal's reader wrote:\n" << pedal.dump();

    const auto firstAfterClick = (arrivals[0] - clicked) * 1000.0;
    const auto clickTook = (clickHandled - clicked) * 1000.0;
    std::vector<double> intervals;
    juce::String shown;

    for (size_t i = 1; i < arrivals.size(); ++i)
    {
        intervals.push_back ((arrivals[i] - arrivals[i - 1]) * 1000.0);
        shown << juce::String (intervals.back(), 1) << " ";
    }

    std::sort (intervals.begin(), intervals.end());
    const auto median = intervals[intervals.size() / 2];
    RecordProperty ("first_message_ms_after_click", (int) firstAfterClick);
    RecordProperty ("median_interval_us", (int) (median * 1000.0));
    std::printf ("first message %.1f ms after the click (handled after %.1f ms); intervals (ms): %s; median %.1f ms\n",
                 firstAfterClick, clickTook, shown.toRawUTF8(), median);

    if (instrumented)
        GTEST_SKIP() << "a sanitizer build: the pace is not checked";

    // The first message goes out while the click is handled; at the latest it would be due on
    // the first tick.
    EXPECT_GE (arrivals[0], clicked);
    EXPECT_LE (arrivals[0], clickHandled + 0.1) << "the first message came " << firstAfterClick << " ms after the click, "
                                                << clickTook << " ms after it was handled";

    EXPECT_NEAR (median, 100.0, 15.0) << "intervals (ms): " << shown;
}

TEST_F (PortTest, DisconnectStopsTheTransmissionAndNothingMoreArrives)
{
    const auto messages = updateMessages (40);

    Recorder pedal (pedalOut);
    ASSERT_TRUE (pedal.ready);

    load (messages);
    connect (pedalOut, -1);
    MainComponentProbe::click (probe.sendButton());
    ASSERT_TRUE (pumpUntil ([&] { return logHas ("Sent SysEx message 4 of 40 (" + juce::String (messages[3].size() - 2) + " bytes)"); }));

    const auto beforeDisconnect = lineCount();
    MainComponentProbe::click (probe.disconnectButton());
    const auto sentCount = (size_t) probe.currentMessageIndex();

    // A tick already queued before the click may still send its message first.
    auto lines = linesSince (beforeDisconnect);

    while (lines.size() > 3 && lines[1].startsWith ("Sent SysEx message "))
        lines.removeRange (0, 2);

    ASSERT_EQ (lines.size(), 3) << lines.joinIntoString ("\n");
    EXPECT_TRUE (isTimedEntry (lines[0], "SysEx transmission stopped due to disconnection"));
    expectReport (lines, 1, "Disconnected from MIDI device");
    EXPECT_FALSE (probe.isSending());
    EXPECT_FALSE (probe.transmissionTimerRunning());
    EXPECT_EQ (probe.transmissionTimerInterval(), 0);

    const auto expected = concatenate (messages, sentCount);
    MainComponentProbe::pump (500);
    const auto received = pedal.waitFor (expected.size());
    EXPECT_TRUE (received == expected) << "sent " << sentCount << " messages, the pedal got " << received.size() << " bytes";
    const auto linesAfter = linesSince (beforeDisconnect);
    EXPECT_FALSE (std::any_of (linesAfter.begin(), linesAfter.end(), [] (auto& line) { return line.contains ("completed"); }));

    // A new connection starts again from message 1.
    const auto reconnect = lineCount();
    connect (pedalOut, -1);
    const auto beforeSend = lineCount();
    ASSERT_GT (beforeSend, reconnect);
    MainComponentProbe::click (probe.sendButton());
    expectReport (linesSince (beforeSend), 2, "Sent SysEx message 1 of 40 (" + juce::String (messages[0].size() - 2) + " bytes)");
    MainComponentProbe::click (probe.disconnectButton());
}

TEST_F (PortTest, SendRefusalsWhileConnected)
{
    connect (pedalOut, -1);

    load ({}, "empty.syx");
    auto first = lineCount();
    MainComponentProbe::click (probe.sendButton());
    auto lines = linesSince (first);
    ASSERT_EQ (lines.size(), 1);
    EXPECT_TRUE (isTimedEntry (lines[0], "Error: No SysEx messages to send"));

    load (updateMessages (30));
    MainComponentProbe::click (probe.sendButton());
    ASSERT_TRUE (probe.isSending());
    MainComponentProbe::pump (150);
    const auto position = probe.currentMessageIndex();

    first = lineCount();
    MainComponentProbe::click (probe.sendButton());
    lines = linesSince (first);

    // A tick already queued before the click may log its message first.
    int refusals = 0;

    for (const auto& line : lines)
    {
        refusals += isTimedEntry (line, "Already sending SysEx messages") ? 1 : 0;
        EXPECT_FALSE (line.contains ("Starting SysEx transmission")) << line;
    }

    EXPECT_EQ (refusals, 1) << lines.joinIntoString ("\n");
    EXPECT_TRUE (probe.isSending());
    EXPECT_GE (probe.currentMessageIndex(), position); // kept its place, not restarted

    MainComponentProbe::click (probe.disconnectButton());
}

TEST_F (PortTest, LoadingDuringATransmissionSwapsTheListUnderIt)
{
    struct Case
    {
        int newCount;
        bool continues;
    };

    for (const auto [newCount, continues] : { Case { 3, false }, Case { 60, true } })
    {
        SCOPED_TRACE (newCount);
        connect (pedalOut, -1);
        load (updateMessages (20), "first.syx");
        MainComponentProbe::click (probe.sendButton());
        ASSERT_TRUE (pumpUntil ([&] { return probe.currentMessageIndex() >= 5; }));

        const auto newMessages = updateMessages (newCount);
        const auto first = lineCount();
        load (newMessages, "second.syx");
        const auto position = probe.currentMessageIndex();
        ASSERT_TRUE (pumpUntil ([&] { return linesSince (first).size() >= 4; }));

        const auto lines = linesSince (first);
        const auto total = juce::String (newCount);

        if (continues)
            expectReport (lines, 2, "Sent SysEx message " + juce::String (position + 1) + " of " + total + " ("
                                        + juce::String (newMessages[(size_t) position].size() - 2) + " bytes)");
        else
            expectReport (lines, 2, "SysEx transmission completed (" + total + " messages sent)");

        EXPECT_EQ (probe.isSending(), continues);
        MainComponentProbe::click (probe.disconnectButton());
    }
}

//==============================================================================
TEST_F (PortTest, ConnectOpensTheChosenDeviceEvenAfterTheSystemListChanged)
{
    // Two peers of the same name. The sequencer numbers a new client with the lowest free number,
    // and the device lists' own short-lived clients take numbers too, so the one started first
    // is not always listed first: each peer's device is found by what appeared when it started.
    juce::TemporaryFile logs[2];
    std::unique_ptr<Peer> peers[2];
    juce::String identifiers[2];

    const auto listedOutputs = []
    {
        juce::StringArray listed;

        for (const auto& device : juce::MidiOutput::getAvailableDevices())
            listed.add (device.identifier);

        return listed;
    };

    const auto devicesBefore = listedOutputs().size();

    for (int i = 0; i < 2; ++i)
    {
        const auto known = listedOutputs();
        peers[i] = std::make_unique<Peer> (juce::StringArray { "aseqdump" }, logs[i].getFile());
        ASSERT_TRUE (pumpUntil ([&]
        {
            for (const auto& identifier : listedOutputs())
                if (! known.contains (identifier))
                    identifiers[i] = identifier;

            return identifiers[i].isNotEmpty();
        }));
    }

    // The device listed later is the one chosen; the one listed before it goes away. An item's
    // id is its device's position in the list plus one.
    MainComponentProbe::click (probe.refreshButton());
    const auto order = listedOutputs();
    const auto chosen = order.indexOf (identifiers[1]) > order.indexOf (identifiers[0]) ? 1 : 0;
    const auto& chosenLog = logs[chosen];
    const auto chosenItem = order.indexOf (identifiers[chosen]) + 1;
    const auto chosenName = probe.outputList().getItemText (probe.outputList().indexOfItemId (chosenItem));
    probe.outputList().setSelectedId (chosenItem);
    MainComponentProbe::pump (20);

    // The chosen item's position in the system's list now holds another device, or none.
    peers[1 - chosen]->stop();
    ASSERT_TRUE (pumpUntil ([&] { return listedOutputs().size() == devicesBefore + 1; }));

    const auto before = lineCount();
    MainComponentProbe::click (probe.connectButton());
    expectReport (linesSince (before), 0, "Connected to MIDI output device: " + chosenName);
    ASSERT_TRUE (probe.isConnected());

    load ({ makeSysEx (3, 9) });
    MainComponentProbe::click (probe.sendButton());
    EXPECT_TRUE (pumpUntil ([&] { return chosenLog.getFile().loadFileAsString().contains ("System exclusive"); }))
        << "the chosen device got nothing: " << chosenLog.getFile().loadFileAsString();
    pumpUntil ([&] { return ! probe.isSending(); });
    MainComponentProbe::click (probe.disconnectButton());

    // The chosen device itself goes away: connecting fails as for a port that cannot open.
    MainComponentProbe::click (probe.refreshButton());
    probe.outputList().setSelectedId (listedOutputs().indexOf (identifiers[chosen]) + 1);
    MainComponentProbe::pump (20);
    peers[chosen]->stop();
    ASSERT_TRUE (pumpUntil ([&] { return listedOutputs().size() == devicesBefore; }));

    const auto beforeFailure = lineCount();
    MainComponentProbe::click (probe.connectButton());
    const auto lines = linesSince (beforeFailure);
    ASSERT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
    EXPECT_TRUE (isTimedEntry (lines[0], "Failed to connect to MIDI output device"));
    EXPECT_FALSE (probe.isConnected());
    EXPECT_TRUE (probe.connectButton().isEnabled());
}

//==============================================================================
TEST_F (PortTest, MonitorLogsWhatThePedalSendsInArrivalOrder)
{
    connect (-1, pedalIn);
    const auto first = lineCount();

    pedalSends (pedalIn, "F0 01 02 03 04 F7 90 3C 64 9F 3C 64 90 3C 00 80 3C 40 B0 07 7F B0 7B 00 "
                         "A0 3C 40 C0 05 D0 40 E0 00 40 F8 FA FC FE F0 7E F7");

    const juce::StringArray expected { "Received SysEx message (4 bytes)", "Received Note On: 60 Velocity: 100",
                                       "Received Note On: 60 Velocity: 100", "Received Note Off: 60",
                                       "Received Note Off: 60", "Received Controller: 7 Value: 127",
                                       "Received Controller: 123 Value: 0", "Received SysEx message (1 bytes)" };

    ASSERT_TRUE (pumpUntil ([&] { return linesSince (first).size() >= expected.size(); }));
    MainComponentProbe::pump (300);
    EXPECT_EQ (linesSince (first), expected);

    // After Disconnect nothing more is heard (the output is connected so Disconnect is enabled).
    connect (pedalOut, -1);
    MainComponentProbe::click (probe.disconnectButton());
    const auto afterDisconnect = lineCount();
    pedalSends (pedalIn, "90 3C 64");
    MainComponentProbe::pump (500);
    EXPECT_EQ (lineCount(), afterDisconnect);
}

TEST_F (PortTest, AnswersDuringATransmissionAreLoggedAndDoNotDisturbIt)
{
    const auto messages = updateMessages (8);

    Recorder pedal (pedalOut);
    ASSERT_TRUE (pedal.ready);

    load (messages);
    connect (pedalOut, pedalIn);
    const auto first = lineCount();
    MainComponentProbe::click (probe.sendButton());

    for (int note = 1; note <= 4; ++note)
    {
        pedalSends (pedalIn, "90 " + juce::String::toHexString (note) + " 40");
        MainComponentProbe::pump (60);
    }

    ASSERT_TRUE (pumpUntil ([&] { return ! probe.isSending(); }));
    MainComponentProbe::pump (200);

    const auto lines = linesSince (first);
    juce::StringArray received, reports;

    for (const auto& line : lines)
        (line.startsWith ("Received") ? received : reports).add (line);

    EXPECT_EQ (received, juce::StringArray ({ "Received Note On: 1 Velocity: 64", "Received Note On: 2 Velocity: 64",
                                              "Received Note On: 3 Velocity: 64", "Received Note On: 4 Velocity: 64" }));
    ASSERT_EQ (reports.size(), (int) (2 * messages.size() + 4)) << lines.joinIntoString ("\n");
    expectReport (reports, reports.size() - 2, "SysEx transmission completed (8 messages sent)");

    const auto expected = concatenate (messages, messages.size());
    EXPECT_TRUE (pedal.waitFor (expected.size()) == expected);
}

TEST_F (PortTest, DestroyingTheComponentMidTransmissionSendsNothingMore)
{
    const auto messages = updateMessages (40);

    Recorder pedal (pedalOut);
    ASSERT_TRUE (pedal.ready);

    load (messages);
    connect (pedalOut, pedalIn);
    MainComponentProbe::click (probe.sendButton());
    ASSERT_TRUE (pumpUntil ([&] { return probe.currentMessageIndex() >= 3; }));

    const auto sentCount = (size_t) probe.currentMessageIndex();
    component = nullptr; // as closing the window does

    const auto expected = concatenate (messages, sentCount);
    MainComponentProbe::pump (500);
    EXPECT_TRUE (pedal.waitFor (expected.size()) == expected);
}

//==============================================================================
TEST_F (PortTest, ASendingErrorStopsTheTransmissionAndItsTicks)
{
    const auto messages = updateMessages (10);

    Recorder pedal (pedalOut);
    ASSERT_TRUE (pedal.ready);

    load (messages);
    connect (pedalOut, -1);
    MainComponentProbe::click (probe.sendButton());
    ASSERT_TRUE (pumpUntil ([&] { return probe.currentMessageIndex() >= 3; }));

    const auto first = lineCount();
    failNextSequencerWrite = true;
    ASSERT_TRUE (pumpUntil ([&] { return ! probe.isSending(); }));
    const auto failedIndex = probe.currentMessageIndex();

    auto lines = linesSince (first);
    ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
    expectReport (lines, 0, "Error sending SysEx message " + juce::String (failedIndex + 1));
    EXPECT_FALSE (probe.transmissionTimerRunning());
    EXPECT_EQ (probe.transmissionTimerInterval(), 0);
    EXPECT_TRUE (probe.isConnected()); // the connection stays

    // No tick comes any more: nothing is sent or logged.
    MainComponentProbe::pump (500);
    EXPECT_EQ (lineCount(), first + 2);
    EXPECT_EQ (probe.currentMessageIndex(), failedIndex);

    const auto expected = concatenate (messages, (size_t) failedIndex);
    EXPECT_TRUE (pedal.waitFor (expected.size()) == expected);

    MainComponentProbe::click (probe.disconnectButton());
}

TEST_F (PortTest, StatusBytesInsideASysExMessageReachThePortAltered)
{
    // The file's messages are sent as they stand, but the system's MIDI layer reads the outgoing
    // bytes as a MIDI stream (ALSA's snd_midi_event_encode): a byte of 80 or above between F0 and
    // F7 is not valid SysEx there, and it starts another event or is dropped. The log still
    // reports such a message as sent. The valid messages around them arrive byte for byte.
    const std::vector<Bytes> messages { { 0xf0, 0x7d, 0x01, 0x02, 0xf7 },
                                        { 0xf0, 0x7e, 0xf0, 0x06, 0x01, 0xf7 },
                                        { 0xf0, 0x7d, 0x03, 0xf7 },
                                        { 0xf0, 0x81, 0xff, 0x90, 0xf8, 0xf7 },
                                        { 0xf0, 0x7d, 0x04, 0xf7 } };

    Recorder pedal (pedalOut);
    ASSERT_TRUE (pedal.ready);

    load (messages);
    connect (pedalOut, -1);
    const auto first = lineCount();
    MainComponentProbe::click (probe.sendButton());
    ASSERT_TRUE (pumpUntil ([&] { return ! probe.isSending(); }));

    const auto lines = linesSince (first);
    ASSERT_EQ (lines.size(), 14) << lines.joinIntoString ("\n");

    for (int i = 0; i < 5; ++i)
        expectReport (lines, 2 + 2 * i, "Sent SysEx message " + juce::String (i + 1) + " of 5 ("
                                             + juce::String (messages[(size_t) i].size() - 2) + " bytes)");

    const Bytes expected { 0xf0, 0x7d, 0x01, 0x02, 0xf7, // as sent
                           0xf0, 0x06, 0x01, 0xf7,       // the inner F0 started the message again
                           0xf0, 0x7d, 0x03, 0xf7,       // as sent
                           0xff, 0xf8,                   // the status bytes alone, as events of their own
                           0xf0, 0x7d, 0x04, 0xf7 };     // as sent

    const auto received = pedal.waitFor (expected.size());
    EXPECT_EQ (hexBytes (received), hexBytes (expected));
}
