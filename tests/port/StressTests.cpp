// Stress tests against the real ALSA sequencer (see PortTests.cpp): a flood of pedal messages
// during transmissions, many Disconnect/Connect cycles, and a pedal that stops reading.
//
// The log pane lays out its whole text on every insert, so an insert costs more the longer the log
// is (about 2 ms at 1,000 lines and 37 ms at 20,000 on a desktop, ten to twenty times that in the
// test VM). Lines from the pedal wait in the program until its next write or status tick takes
// them all in one insert, so a flood cannot starve the message loop; but one window that held
// every line of a flood would make each tick of its transmission slow in the emulated machine, and
// the test would measure the emulator. The flood is therefore spread over ten windows of 1,000
// messages each, and the cycles take a new window whenever the log passes 300 lines.

#include "PortTestSupport.h"

#include <sound/asound.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace
{
    //==============================================================================
    /** The sequencer's clients, ports and connections (not their pool counters). */
    juce::String sequencerTopology()
    {
        juce::StringArray kept;

        for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/asound/seq/clients").loadFileAsString()))
            if (line.startsWith ("Client") || line.trimStart().startsWith ("Port") || line.trimStart().startsWith ("Connect"))
                kept.add (line);

        return kept.joinIntoString ("\n");
    }

    /** The input pool of the program's sequencer client (the framework names it "JUCE"); zeros
        while the program has no port open. */
    struct InputPool
    {
        int cellsInUse = 0;
        int allocFailures = 0;
    };

    InputPool programInputPool()
    {
        InputPool pool;
        bool inProgram = false, inInputPool = false;

        for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/asound/seq/clients").loadFileAsString()))
        {
            if (line.startsWith ("Client"))
            {
                inProgram = line.contains ("\"JUCE\"");
                inInputPool = false;
            }
            else if (inProgram && line.trim() == "Input pool :")
            {
                inInputPool = true;
            }
            else if (inInputPool)
            {
                const auto key = line.upToFirstOccurrenceOf (":", false, false).trim();
                const auto value = line.fromFirstOccurrenceOf (":", false, false).trim().getIntValue();

                if (key == "Cells in use")
                    pool.cellsInUse = value;
                else if (key == "Alloc failures")
                    pool.allocFailures = value;
            }
        }

        return pool;
    }

    //==============================================================================
    /** A pedal that talks fast: writes chunks of bytes into one raw port of the virtual card from
        its own thread, as fast as the program's sequencer client takes them, until the source
        gives an empty chunk or the pedal is stopped. ALSA has no flow control: a burst larger
        than the receiving client's input pool (200 events) is dropped by the kernel before the
        program sees it. So each chunk (well under 200 events) goes into the sequencer, and the
        next one goes out once the program's pool is empty again.

        The card hands the bytes on until a delivery fails (the program just closed its port);
        the rest waits for the next write, so the pedal waits only briefly for its buffer to
        empty. */
    class FastPedal
    {
    public:
        FastPedal (int portIndex, std::function<Bytes()> chunkSource)
            : device (rawDevice (portIndex).toStdString()), nextChunk (std::move (chunkSource))
        {
        }

        /** Sends these chunks once. */
        FastPedal (int portIndex, const std::vector<Bytes>& chunks)
            : FastPedal (portIndex, [chunks, next = (size_t) 0]() mutable { return next < chunks.size() ? chunks[next++] : Bytes(); })
        {
        }

        ~FastPedal() { stop(); }

        void stop()
        {
            shouldStop = true;

            if (thread.joinable())
                thread.join();
        }

        bool finished() const { return done; }
        bool failedToOpen() const { return openFailed; }

    private:
        void run()
        {
            const auto fd = ::open (device.c_str(), O_WRONLY);
            openFailed = fd < 0;
            const auto emptyBuffer = bufferSpace (fd);

            for (auto chunk = nextChunk(); fd >= 0 && ! chunk.empty() && ! shouldStop; chunk = nextChunk())
            {
                for (size_t written = 0; written < chunk.size();)
                {
                    const auto result = ::write (fd, chunk.data() + written, chunk.size() - written);

                    if (result <= 0)
                        break;

                    written += (size_t) result;
                }

                for (int waited = 0; waited < 100 && bufferSpace (fd) < emptyBuffer; ++waited)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));

                while (! shouldStop && programInputPool().cellsInUse > 0)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }

            if (fd >= 0)
                ::close (fd);

            done = true;
        }

        static size_t bufferSpace (int fd)
        {
            snd_rawmidi_status status {};
            status.stream = SNDRV_RAWMIDI_STREAM_OUTPUT;
            return fd >= 0 && ::ioctl (fd, SNDRV_RAWMIDI_IOCTL_STATUS, &status) == 0 ? status.avail : 0;
        }

        std::string device;
        std::function<Bytes()> nextChunk;
        std::atomic<bool> shouldStop { false }, done { false }, openFailed { false };
        std::thread thread { [this] { run(); } };
    };

    //==============================================================================
    /** What the fast pedal sends and the log line each logged message must give, in order. */
    struct Flood
    {
        std::vector<Bytes> chunks;
        juce::StringArray lines;
    };

    /** Logged kinds numbered from `first` (Note On, Note Off, Note On with velocity 0,
        Controller, SysEx of 0 to 8 data bytes, some with a timing clock inside as MIDI allows),
        each followed by a timing clock and every eighth by active sensing too, 40 to a chunk. */
    Flood makeFlood (int first, int count)
    {
        Flood flood;
        Bytes chunk;

        for (int n = first; n < first + count; ++n)
        {
            const auto channel = (juce::uint8) (n % 16);
            const auto key = (juce::uint8) (n % 128);
            const auto value = (juce::uint8) ((n / 128) % 127 + 1);

            switch (n % 5)
            {
                case 0:
                    chunk.insert (chunk.end(), { (juce::uint8) (0x90 | channel), key, value });
                    flood.lines.add ("Received Note On: " + juce::String (key) + " Velocity: " + juce::String (value));
                    break;

                case 1:
                    chunk.insert (chunk.end(), { (juce::uint8) (0x80 | channel), key, value });
                    flood.lines.add ("Received Note Off: " + juce::String (key));
                    break;

                case 2:
                    chunk.insert (chunk.end(), { (juce::uint8) (0x90 | channel), key, 0 });
                    flood.lines.add ("Received Note Off: " + juce::String (key));
                    break;

                case 3:
                    chunk.insert (chunk.end(), { (juce::uint8) (0xb0 | channel), (juce::uint8) ((n * 7) % 128), value });
                    flood.lines.add ("Received Controller: " + juce::String ((n * 7) % 128) + " Value: " + juce::String (value));
                    break;

                default:
                {
                    auto message = makeSysEx (n % 9, n);

                    if (n % 3 == 0 && message.size() > 3)
                        message.insert (message.begin() + 2, 0xf8);

                    chunk.insert (chunk.end(), message.begin(), message.end());
                    flood.lines.add ("Received SysEx message (" + juce::String (n % 9) + " bytes)");
                    break;
                }
            }

            chunk.push_back (0xf8);

            if (n % 8 == 0)
                chunk.push_back (0xfe);

            if ((n - first) % 40 == 39 || n == first + count - 1)
            {
                flood.chunks.push_back (chunk);
                chunk.clear();
            }
        }

        return flood;
    }

    /** Endless traffic of kinds the log leaves out (clock, active sensing, pitch bend, program
        change, aftertouch) with a Note On every 200 ms, to show that the input is still heard.
        The log takes longer for each line it adds, so logged kinds at full speed would soon
        outrun it (see the flood test). */
    std::function<Bytes()> backgroundTraffic()
    {
        return [lastNote = 0.0]() mutable
        {
            Bytes chunk;

            for (int i = 0; i < 12; ++i)
                chunk.insert (chunk.end(), { 0xf8, 0xf8, 0xf8, 0xfe, 0xe0, (juce::uint8) i, 0x40, 0xc0, (juce::uint8) i, 0xd0, 0x20 });

            if (const auto now = juce::Time::getMillisecondCounterHiRes(); now - lastNote >= 200.0)
            {
                chunk.insert (chunk.end(), { 0x90, 0x3c, 0x40 });
                lastNote = now;
            }

            return chunk;
        };
    }

    //==============================================================================
    /** A second window of the program, for tests that need fresh log panes or many windows. */
    struct Window
    {
        MainComponent component;
        MainComponentProbe probe { component };
    };

    /** Compares long lists of lines, reporting the first difference. */
    ::testing::AssertionResult sameLines (const juce::StringArray& actual, const juce::StringArray& expected)
    {
        for (int i = 0; i < juce::jmax (actual.size(), expected.size()); ++i)
            if (actual[i] != expected[i])
                return ::testing::AssertionFailure() << "line " << (i + 1) << " of " << expected.size() << " is '" << actual[i]
                                                     << "', expected '" << expected[i] << "' (" << actual.size() << " lines in all)";

        return ::testing::AssertionSuccess();
    }

    /** Lets the component's status timer run once: blanks the status label and waits for the
        next tick to write it again. Returns the label's text, or an empty string if no tick came
        within the time limit; `delaySeconds` receives how long the tick took. */
    juce::String statusAfterTick (const MainComponentProbe& probe, double& delaySeconds, int limitMilliseconds = 10000)
    {
        probe.statusLabel().setText ({}, juce::dontSendNotification);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        pumpUntil ([&] { return probe.statusLabel().getText().isNotEmpty(); }, limitMilliseconds);
        delaySeconds = (juce::Time::getMillisecondCounterHiRes() - start) * 0.001;
        return probe.statusLabel().getText();
    }

    juce::String statusAfterTick (const MainComponentProbe& probe)
    {
        double delay = 0;
        return statusAfterTick (probe, delay);
    }

    //==============================================================================
    class Stress : public PortTest
    {
    protected:
        /** Picks the pedal's ports in a window's lists. */
        void choosePedal (const MainComponentProbe& window)
        {
            choose (window.outputList(), virtualPortName (pedalOut));
            choose (window.inputList(), virtualPortName (pedalIn));
        }

        /** The report pairs of one whole transmission of these messages, start to completion. */
        static void expectWholeTransmission (const juce::StringArray& reports, const std::vector<Bytes>& messages)
        {
            const auto total = juce::String ((int) messages.size());
            juce::StringArray texts { "Starting SysEx transmission (" + total + " messages)" };

            for (size_t i = 0; i < messages.size(); ++i)
                texts.add ("Sent SysEx message " + juce::String (i + 1) + " of " + total + " (" + juce::String (messages[i].size() - 2) + " bytes)");

            texts.add ("SysEx transmission completed (" + total + " messages sent)");

            ASSERT_EQ (reports.size(), 2 * texts.size()) << reports.joinIntoString ("\n");

            for (int i = 0; i < texts.size(); ++i)
                expectReport (reports, 2 * i, texts[i]);
        }

        /** Connect enabled exactly when there is no output port and the program is not connected. */
        static void expectConsistentControls (const MainComponentProbe& window, bool connected)
        {
            EXPECT_EQ (window.isConnected(), connected);
            EXPECT_EQ (window.hasOutputPort(), connected);
            EXPECT_EQ (window.hasInputPort(), connected);
            EXPECT_EQ (window.connectButton().isEnabled(), ! connected);
            EXPECT_EQ (window.disconnectButton().isEnabled(), connected);

            const auto status = statusAfterTick (window);
            EXPECT_EQ (status, connected ? "Status: Connected" : "Status: Disconnected");
            EXPECT_EQ (window.statusColour().getARGB(), connected ? 0xff008000u : 0xffff0000u);
        }
    };
}

//==============================================================================
TEST_F (Stress, FloodOfPedalMessagesDuringTransmissionsGivesOneLineEachInOrder)
{
    constexpr int windows = 10, messagesPerWindow = 1000;

    const auto update = updateMessages (12);
    const auto updateFile = writeFile (update);
    const auto expectedAtPedal = concatenate (update, update.size());
    double slowestTick = 0;

    for (int index = 0; index < windows; ++index)
    {
        SCOPED_TRACE ("window " + juce::String (index + 1) + " of " + juce::String (windows));
        const auto flood = makeFlood (index * messagesPerWindow, messagesPerWindow);

        Recorder pedal (pedalOut);
        ASSERT_TRUE (pedal.ready);

        Window window;
        const auto& w = window.probe;
        choosePedal (w);
        w.loadFile (updateFile);
        MainComponentProbe::click (w.connectButton());
        ASSERT_TRUE (w.isConnected() && w.hasInputPort());

        const auto first = w.logLines().size();
        MainComponentProbe::click (w.sendButton());
        FastPedal peer (pedalIn, flood.chunks);

        // Until everything has arrived and the transmission is over, the status timer must keep
        // ticking. The emulated machine is slow and shared, so the limits only catch a hang.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 300000.0;

        while (! peer.finished() || w.isSending() || receivedLines (w, first).size() < flood.lines.size())
        {
            ASSERT_FALSE (peer.failedToOpen());
            double delay = 0;
            ASSERT_EQ (statusAfterTick (w, delay, 120000), "Status: Connected") << "no status tick for " << delay << " s";
            slowestTick = juce::jmax (slowestTick, delay);
            ASSERT_LT (juce::Time::getMillisecondCounterHiRes(), deadline) << receivedLines (w, first).size() << " lines so far";
        }

        MainComponentProbe::pump (300); // a late extra line would show too
        ASSERT_EQ (programInputPool().allocFailures, 0) << "the kernel dropped pedal messages before the program could read them";

        EXPECT_TRUE (sameLines (receivedLines (w, first), flood.lines));
        expectWholeTransmission (otherLines (w, first), update);

        const auto lines = w.logLines();
        EXPECT_LT (lines.indexOf (flood.lines[0]), lines.indexOf ("SysEx transmission completed (12 messages sent)"))
            << "the flood came only after the transmission";
        EXPECT_TRUE (pedal.waitFor (expectedAtPedal.size()) == expectedAtPedal);

        MainComponentProbe::click (w.disconnectButton());
        expectConsistentControls (w, false);
    }

    RecordProperty ("slowest_status_tick_ms", (int) (slowestTick * 1000));
}

TEST_F (Stress, ConnectDisconnectCyclesKeepTheControlsConsistentAndLeaveNoPortOpen)
{
    constexpr int cycles = 200, linesPerWindow = 300;

    const auto before = sequencerTopology();
    const auto update = updateMessages (40); // 4 s: longer than any cycle
    const auto updateFile = writeFile (update);

    struct Load
    {
        const char* what;
        bool busy;
    };

    for (const auto [what, busy] : { Load { "idle", false }, Load { "transmitting, pedal flooding", true } })
    {
        SCOPED_TRACE (what);
        std::unique_ptr<FastPedal> traffic;

        if (busy)
            traffic = std::make_unique<FastPedal> (pedalIn, backgroundTraffic());

        std::unique_ptr<Window> window;

        for (int cycle = 0; cycle < cycles && ! HasFailure(); ++cycle)
        {
            SCOPED_TRACE ("cycle " + juce::String (cycle + 1));

            // A busy cycle adds about 15 lines when the loop keeps up, and more once it falls
            // behind, so the bound is on the lines rather than on the cycles.
            if (window == nullptr || window->probe.logLines().size() > linesPerWindow)
            {
                window = nullptr;
                window = std::make_unique<Window>();
                choosePedal (window->probe);
                window->probe.loadFile (updateFile);
            }

            const auto& w = window->probe;
            const auto linesBefore = w.logLines().size();

            MainComponentProbe::click (w.connectButton());
            expectConsistentControls (w, true);

            if (busy)
            {
                MainComponentProbe::click (w.sendButton());
                // A busy message loop may already have run the whole transmission by the time the
                // click returns (it empties its queue in one go), so its start is looked for in the log.
                const auto reports = otherLines (w, linesBefore);
                ASSERT_TRUE (reports.contains ("Starting SysEx transmission (40 messages)")) << reports.joinIntoString ("\n");
                EXPECT_TRUE (pumpUntil ([&] { return receivedLines (w, linesBefore).size() > 0; }, 10000))
                    << "nothing heard from the pedal after connecting";
                MainComponentProbe::pump ((cycle % 4) * 40); // Disconnect lands at different points of a tick
            }

            MainComponentProbe::click (w.disconnectButton());
            EXPECT_FALSE (w.isSending());
            EXPECT_FALSE (w.transmissionTimerRunning());
            EXPECT_EQ (sequencerTopology(), before) << "a port is left open";

            // Every other cycle connects again at once, without waiting for a tick.
            if (cycle % 2 == 0)
                expectConsistentControls (w, false);
        }
    }

    EXPECT_EQ (sequencerTopology(), before);
    EXPECT_FALSE (sequencerTopology().contains ("\"JUCE\"")) << "the program's sequencer client outlived its last port";
}

TEST_F (Stress, TransmissionGoesOnWhenThePedalStopsReading)
{
    auto update = updateMessages (24);

    for (size_t i = 5; i < update.size(); i += 6)
        update[i] = makeSysEx (4000, (int) i); // fills the pedal's 4 KiB buffer at once

    const auto sent = concatenate (update, update.size());

    struct Stop
    {
        const char* what;
        int signal;
    };

    for (const auto [what, signal] : { Stop { "reader killed", SIGKILL }, Stop { "reader paused", SIGSTOP } })
    {
        SCOPED_TRACE (what);
        juce::TemporaryFile recording (".bin"), readerLog (".log");
        Peer reader ({ "amidi", "-p", rawPort (pedalOut), "-r", recording.getFile().getFullPathName() }, readerLog.getFile());
        ASSERT_TRUE (pumpUntil ([&] { return reader.hasOpened (rawDevice (pedalOut)); }));

        // A stopped process ignores the reader's SIGTERM until it runs again.
        const struct Resume { pid_t pid; ~Resume() { ::kill (pid, SIGCONT); } } resumeOnExit { reader.pid };

        load (update);
        connect (pedalOut, pedalIn);
        const auto first = lineCount();
        MainComponentProbe::click (probe.sendButton());
        ASSERT_TRUE (pumpUntil ([&] { return probe.currentMessageIndex() >= 7; }));

        ::kill (reader.pid, signal);

        EXPECT_TRUE (pumpUntil ([&] { return ! probe.isSending(); }, 30000));
        expectWholeTransmission (otherLines (probe, first), update);
        EXPECT_EQ (statusAfterTick (probe), "Status: Connected");

        const auto beforeAnswer = lineCount();
        pedalSends (pedalIn, "B0 10 2A");
        EXPECT_TRUE (pumpUntil ([&] { return linesSince (beforeAnswer).contains ("Received Controller: 16 Value: 42"); }));

        const auto beforeDisconnect = lineCount();
        MainComponentProbe::click (probe.disconnectButton());
        const auto lines = linesSince (beforeDisconnect);
        ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
        expectReport (lines, 0, "Disconnected from MIDI device");
        expectConsistentControls (probe, false);

        ::kill (reader.pid, SIGCONT);
        reader.stop();

        // What the pedal read before it stopped is the start of what was sent, in order.
        juce::MemoryBlock block;
        recording.getFile().loadFileAsData (block);
        const Bytes recorded (static_cast<const juce::uint8*> (block.getData()),
                              static_cast<const juce::uint8*> (block.getData()) + block.getSize());
        EXPECT_GE (recorded.size(), update[0].size());
        ASSERT_LE (recorded.size(), sent.size());
        EXPECT_TRUE (std::equal (recorded.begin(), recorded.end(), sent.begin())) << hexBytes (recorded).substring (0, 200);
    }
}
