#pragma once

// Helpers for the tests against a real ALSA sequencer with the snd-virmidi card loaded: peer
// programs (alsa-utils) that play the pedal, the virtual card's port names, and a fixture that
// drives a MainComponent as the user does.

#include "MainComponentProbe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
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

        /** False once the peer has ended; it is then reaped and its wait status kept. */
        bool isRunning()
        {
            if (pid <= 0)
                return false;

            if (const auto result = ::waitpid (pid, &waitStatus, WNOHANG); result == pid || (result < 0 && errno == ECHILD))
                pid = -1;

            return pid > 0;
        }

        void stop()
        {
            if (pid <= 0)
                return;

            ::kill (pid, SIGTERM);
            ::waitpid (pid, &waitStatus, 0);
            pid = -1;
        }

        /** True when the peer ended by itself with exit code 0. */
        bool succeeded() const { return pid <= 0 && WIFEXITED (waitStatus) && WEXITSTATUS (waitStatus) == 0; }

        /** True once the peer holds the given device file open. */
        bool hasOpened (const juce::String& devicePath) const
        {
            for (const auto& entry : juce::File ("/proc/" + juce::String (pid) + "/fd").findChildFiles (juce::File::findFiles, false))
                if (entry.getLinkedTarget().getFullPathName() == devicePath)
                    return true;

            return false;
        }

        pid_t pid = -1;
        int waitStatus = -1;
    };

    inline int runToEnd (const juce::StringArray& arguments)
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
        return MainComponentProbe::pumpUntil (std::forward<Condition> (condition), timeoutMilliseconds);
    }

    /** The log's lines from `first` on that report a received message, or all the others. */
    inline juce::StringArray linesFrom (const MainComponentProbe& probe, int first, bool received)
    {
        juce::StringArray selected;
        const auto lines = probe.logLines();

        for (int i = first; i < lines.size(); ++i)
            if (lines[i].startsWith ("Received") == received)
                selected.add (lines[i]);

        return selected;
    }

    inline juce::StringArray receivedLines (const MainComponentProbe& probe, int first) { return linesFrom (probe, first, true); }
    inline juce::StringArray otherLines (const MainComponentProbe& probe, int first)    { return linesFrom (probe, first, false); }

    //==============================================================================
    /** The virtual card that the test bed loads: raw port k of it is sequencer port "VirMIDI c-k". */
    inline int virtualCardNumber()
    {
        const auto cards = juce::StringArray::fromLines (juce::File ("/proc/asound/cards").loadFileAsString());

        for (const auto& line : cards)
            if (line.contains ("[VirMIDI"))
                return line.trim().getIntValue();

        return -1;
    }

    inline juce::String virtualPortName (int index) { return "VirMIDI " + juce::String (virtualCardNumber()) + "-" + juce::String (index); }
    inline juce::String rawPort (int index)         { return "hw:" + juce::String (virtualCardNumber()) + "," + juce::String (index); }
    inline juce::String rawDevice (int index)       { return "/dev/snd/midiC" + juce::String (virtualCardNumber()) + "D" + juce::String (index); }

    inline juce::String hexBytes (const Bytes& bytes)
    {
        return juce::String::toHexString (bytes.data(), (int) bytes.size(), 1);
    }

    inline Bytes makeSysEx (int dataBytes, int seed)
    {
        Bytes message { 0xf0 };

        for (int i = 0; i < dataBytes; ++i)
            message.push_back ((juce::uint8) ((i * 7 + seed * 13) & 0x7f));

        message.push_back (0xf7);
        return message;
    }

    //==============================================================================
    /** Records everything that arrives on one raw port of the virtual card, clock and active
        sensing bytes included, with the kernel's arrival stamp of each chunk. */
    class Recorder
    {
    public:
        explicit Recorder (int portIndex)
            : peer ({ "amidi", "-p", rawPort (portIndex), "-a", "-c", "-r", file.getFile().getFullPathName(),
                      "-d", "-T", "monotonic" },
                    log.getFile())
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

        /** Stops the recording and returns, for each F0 that arrived, the kernel's stamp of its
            arrival (CLOCK_MONOTONIC, in seconds). */
        std::vector<double> stopAndGetMessageArrivals()
        {
            peer.stop(); // amidi writes its dump out as it ends

            std::vector<double> arrivals;

            // Each chunk is a line "SECONDS.NANOSECONDS) F0010203F7", spaces possibly between bytes.
            for (const auto& line : juce::StringArray::fromLines (dump()))
            {
                const auto stampEnd = line.indexOf (") ");

                if (stampEnd < 0)
                    continue;

                const auto stamp = line.substring (0, stampEnd).getDoubleValue();
                const auto bytes = line.substring (stampEnd + 2).removeCharacters (" ");

                for (int i = 0; i + 1 < bytes.length(); i += 2)
                    if (bytes.substring (i, i + 2).equalsIgnoreCase ("F0"))
                        arrivals.push_back (stamp);
            }

            return arrivals;
        }

        /** What the reader printed: the chunks with their stamps. */
        juce::String dump() const { return log.getFile().loadFileAsString(); }

        bool ready = false;

    private:
        juce::TemporaryFile file { ".bin" }, log { ".log" };
        Peer peer;
    };

    /** The clock the kernel stamps arrivals with, in seconds. */
    inline double monotonicSeconds()
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
    }

    /** Writes raw bytes to one raw port of the virtual card: the pedal talking back. */
    inline void pedalSends (int portIndex, const juce::String& hex)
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
            // JUCE 8 reads the system's ports on the message thread after the first request.
            ASSERT_TRUE (pumpUntil ([] { return ! juce::MidiOutput::getAvailableDevices().isEmpty(); }))
                << "no MIDI output ports";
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
            ASSERT_LT (at + 1, lines.size()) << "missing report " << text << " in:\n" << lines.joinIntoString ("\n");
            EXPECT_TRUE (isTimedEntry (lines[at], text)) << lines[at] << " / expected " << text;
            EXPECT_EQ (lines[at + 1], text);
        }

        std::unique_ptr<MainComponent> component = std::make_unique<MainComponent>();
        MainComponentProbe probe { *component };
        juce::TemporaryFile folder;
    };

    inline Bytes concatenate (const std::vector<Bytes>& messages, size_t count)
    {
        Bytes all;

        for (size_t i = 0; i < count; ++i)
            all.insert (all.end(), messages[i].begin(), messages[i].end());

        return all;
    }

    inline std::vector<Bytes> updateMessages (int count)
    {
        std::vector<Bytes> messages;

        for (int i = 0; i < count; ++i)
            messages.push_back (makeSysEx ((i * 37) % 200, i));

        return messages;
    }
}
