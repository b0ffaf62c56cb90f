// Tests against a real ALSA sequencer with the snd-virmidi card loaded (inside the project's
// test VM, or on a Linux machine with those modules). alsa-utils play the pedal: `amidi` on the
// virtual card's raw ports records what the program sends and writes the pedal's answers, and
// `aseqdump` stands in for devices that come and go.

#include "MainComponentProbe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
    using Bytes = std::vector<juce::uint8>;

    //==============================================================================
    /** A peer program, started with its output going to a file, stopped when it goes away. */
    class Peer
    {
    public:
        Peer (const juce::StringArray& arguments, const juce::File& outputFile)
        {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen (&actions, 1, outputFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2 (&actions, 1, 2);

            std::vector<std::string> storage;
            for (auto& argument : arguments)
                storage.push_back (argument.toStdString());

            std::vector<char*> argv;
            for (auto& argument : storage)
                argv.push_back (argument.data());
            argv.push_back (nullptr);

            if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
                pid = -1;

            posix_spawn_file_actions_destroy (&actions);
        }

        ~Peer() { stop(); }

        bool isRunning() const { return pid > 0 && ::kill (pid, 0) == 0; }

        void stop()
        {
            if (pid <= 0)
                return;

            ::kill (pid, SIGTERM);
            int status = 0;
            ::waitpid (pid, &status, 0);
            pid = -1;
        }

        /** True once the peer holds the given device file open. */
        bool hasOpened (const juce::String& devicePath) const
        {
            for (const auto& entry : juce::File ("/proc/" + juce::String (pid) + "/fd").findChildFiles (juce::File::findFiles, false))
                if (entry.getLinkedTarget().getFullPathName() == devicePath)
                    return true;

            return false;
        }

        pid_t pid = -1;
    };

    int runToEnd (const juce::StringArray& arguments)
    {
        juce::ChildProcess process;

        if (! process.start (arguments))
            return -1;

        process.readAllProcessOutput();
        return (int) process.getExitCode();
    }

    /** Waits, running the message loop, until the condition holds; false after the time limit. */
    template <typename Condition>
    bool pumpUntil (Condition&& condition, int timeoutMilliseconds = 10000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMilliseconds;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            MainComponentProbe::pump (5);
        }

        return true;
    }

    //==============================================================================
    /** The virtual card that the test bed loads: raw port k of it is sequencer port "VirMIDI c-k". */
    int virtualCardNumber()
    {
        const auto cards = juce::StringArray::fromLines (juce::File ("/proc/asound/cards").loadFileAsString());

        for (const auto& line : cards)
            if (line.contains ("[VirMIDI"))
                return line.trim().getIntValue();

        return -1;
    }

    juce::String virtualPortName (int index) { return "VirMIDI " + juce::String (virtualCardNumber()) + "-" + juce::String (index); }
    juce::String rawPort (int index)         { return "hw:" + juce::String (virtualCardNumber()) + "," + juce::String (index); }
    juce::String rawDevice (int index)       { return "/dev/snd/midiC" + juce::String (virtualCardNumber()) + "D" + juce::String (index); }

    juce::String hexBytes (const Bytes& bytes)
    {
        return juce::String::toHexString (bytes.data(), (int) bytes.size(), 1);
    }

    Bytes makeSysEx (int dataBytes, int seed)
    {
        Bytes message { 0xf0 };

        for (int i = 0; i < dataBytes; ++i)
            message.push_back ((juce::uint8) ((i * 7 + seed * 13) & 0x7f));

        message.push_back (0xf7);
        return message;
    }

    //==============================================================================
    /** Records everything that arrives on one raw port of the virtual card. */
    class Recorder
    {
    public:
        explicit Recorder (int portIndex)
            : peer ({ "amidi", "-p", rawPort (portIndex), "-r", file.getFile().getFullPathName() }, log.getFile())
        {
            const auto device = rawDevice (portIndex);
            ready = pumpUntil ([&] { return peer.hasOpened (device); }, 10000);
        }

        Bytes received() const
        {
            juce::MemoryBlock block;
            file.getFile().loadFileAsData (block);
            const auto* data = static_cast<const juce::uint8*> (block.getData());
            return { data, data + block.getSize() };
        }

        /** Waits until exactly the expected bytes have arrived and then a little more, so that a
            late extra byte is seen too. */
        Bytes waitFor (size_t expectedSize)
        {
            pumpUntil ([&] { return received().size() >= expectedSize; }, 15000);
            MainComponentProbe::pump (300);
            return received();
        }

        bool ready = false;

    private:
        juce::TemporaryFile file { ".bin" }, log { ".log" };
        Peer peer;
    };

    /** Writes raw bytes to one raw port of the virtual card: the pedal talking back. */
    void pedalSends (int portIndex, const juce::String& hex)
    {
        ASSERT_EQ (runToEnd ({ "amidi", "-p", rawPort (portIndex), "-S", hex }), 0) << hex;
    }

    //==============================================================================
    class PortTest : public ::testing::Test
    {
    protected:
        static constexpr int pedalOut = 0; // the program sends to VirMIDI c-0, read on raw port 0
        static constexpr int pedalIn = 1;  // the pedal answers on raw port 1, heard on VirMIDI c-1

        void SetUp() override
        {
            ASSERT_GE (virtualCardNumber(), 0) << "no VirMIDI card: the port tests need snd-virmidi loaded";
            ASSERT_FALSE (juce::MidiOutput::getAvailableDevices().isEmpty()) << "no MIDI output ports";
            MainComponentProbe::pump (50);
        }

        void TearDown() override
        {
            component = nullptr;
            MainComponentProbe::pump (50);
        }

        /** Picks a device in a list by its text, as the user does. */
        void choose (juce::ComboBox& list, const juce::String& deviceName)
        {
            for (int i = 0; i < list.getNumItems(); ++i)
            {
                if (list.getItemText (i) == deviceName)
                {
                    list.setSelectedId (list.getItemId (i), juce::sendNotificationAsync);
                    MainComponentProbe::pump (20);
                    return;
                }
            }

            FAIL() << "no item " << deviceName;
        }

        /** Chooses the devices (-1: leaves that list alone) and clicks Connect; returns the number
            of log lines just before the click. */
        int connect (int output, int input)
        {
            if (output >= 0)
                choose (probe.outputList(), virtualPortName (output));

            if (input >= 0)
                choose (probe.inputList(), virtualPortName (input));

            const auto before = lineCount();
            MainComponentProbe::click (probe.connectButton());
            return before;
        }

        juce::File writeFile (const std::vector<Bytes>& messages, const juce::String& name = "update.syx")
        {
            juce::MemoryBlock data;

            for (const auto& message : messages)
            {
                data.append ("\x01\x02", 2); // bytes between messages are skipped
                data.append (message.data(), message.size());
            }

            auto file = folder.getFile().getChildFile (name);
            folder.getFile().createDirectory();
            file.deleteFile();
            file.create();
            file.appendData (data.getData(), data.getSize());
            return file;
        }

        void load (const std::vector<Bytes>& messages, const juce::String& name = "update.syx")
        {
            probe.loadFile (writeFile (messages, name));
        }

        /** The log's lines from the given index on. */
        juce::StringArray linesSince (int first) const
        {
            auto lines = probe.logLines();
            lines.removeRange (0, first);
            return lines;
        }

        int lineCount() const { return probe.logLines().size(); }

        bool logHas (const juce::String& line) const { return probe.logLines().contains (line); }

        static void expectReport (const juce::StringArray& lines, int at, const juce::String& text)
        {
            ASSERT_LT (at + 1, lines.size()) << "missing report " << text;
            EXPECT_TRUE (isTimedEntry (lines[at], text)) << lines[at] << " / expected " << text;
            EXPECT_EQ (lines[at + 1], text);
        }

        std::unique_ptr<MainComponent> component = std::make_unique<MainComponent>();
        MainComponentProbe probe { *component };
        juce::TemporaryFile folder;
    };

    Bytes concatenate (const std::vector<Bytes>& messages, size_t count)
    {
        Bytes all;

        for (size_t i = 0; i < count; ++i)
            all.insert (all.end(), messages[i].begin(), messages[i].end());

        return all;
    }

    std::vector<Bytes> updateMessages (int count)
    {
        std::vector<Bytes> messages;

        for (int i = 0; i < count; ++i)
            messages.push_back (makeSysEx ((i * 37) % 200, i));

        return messages;
    }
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
    MainComponentProbe::pump (250);
    EXPECT_EQ (probe.statusLabel().getText(), "Status: Connected");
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
    MainComponentProbe::pump (250);
    EXPECT_EQ (probe.statusLabel().getText(), "Status: Disconnected");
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

    // The first message goes out within the click, before any tick.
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

    const auto lines = linesSince (beforeDisconnect);
    ASSERT_EQ (lines.size(), 3) << lines.joinIntoString ("\n");
    EXPECT_TRUE (isTimedEntry (lines[0], "SysEx transmission stopped due to disconnection"));
    expectReport (lines, 1, "Disconnected from MIDI device");
    EXPECT_FALSE (probe.isSending());
    EXPECT_FALSE (probe.transmissionTimerRunning());

    const auto expected = concatenate (messages, sentCount);
    MainComponentProbe::pump (500);
    const auto received = pedal.waitFor (expected.size());
    EXPECT_TRUE (received == expected) << "sent " << sentCount << " messages, the pedal got " << received.size() << " bytes";
    EXPECT_FALSE (std::any_of (linesSince (beforeDisconnect).begin(), linesSince (beforeDisconnect).end(),
                               [] (auto& line) { return line.contains ("completed"); }));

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
    ASSERT_GE (lines.size(), 1);
    EXPECT_TRUE (isTimedEntry (lines[0], "Already sending SysEx messages")) << lines[0];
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
    juce::TemporaryFile firstLog, chosenLog;
    const auto devicesBefore = juce::MidiOutput::getAvailableDevices().size();

    Peer first ({ "aseqdump" }, firstLog.getFile());
    ASSERT_TRUE (pumpUntil ([&] { return juce::MidiOutput::getAvailableDevices().size() == devicesBefore + 1; }));
    Peer chosen ({ "aseqdump" }, chosenLog.getFile());
    ASSERT_TRUE (pumpUntil ([&] { return juce::MidiOutput::getAvailableDevices().size() == devicesBefore + 2; }));

    MainComponentProbe::click (probe.refreshButton());
    const auto chosenItem = probe.outputList().getItemId (probe.outputList().getNumItems() - 1);
    const auto chosenName = probe.outputList().getItemText (probe.outputList().getNumItems() - 1);
    probe.outputList().setSelectedId (chosenItem);
    MainComponentProbe::pump (20);

    // The device listed before the chosen one goes away: the chosen item's position now lies
    // past the end of the system's list.
    first.stop();
    ASSERT_TRUE (pumpUntil ([&] { return juce::MidiOutput::getAvailableDevices().size() == devicesBefore + 1; }));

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
    probe.outputList().setSelectedId (probe.outputList().getItemId (probe.outputList().getNumItems() - 1));
    MainComponentProbe::pump (20);
    chosen.stop();
    ASSERT_TRUE (pumpUntil ([&] { return juce::MidiOutput::getAvailableDevices().size() == devicesBefore; }));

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
