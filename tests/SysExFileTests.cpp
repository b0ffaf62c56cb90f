/*
 * Tests the SysEx splitting applied to loaded files in two ways. It calls forEachSysExMessage
 * directly on byte blocks, and it loads the same bytes through the ComponentWithFiles fixture to
 * check the component's message list, file label and log. Loading tests check three things: a good
 * file keeps its bytes, name and messages; a later load replaces them; and a failed or cancelled
 * load leaves the previously loaded messages in place. Failures are provoked with missing paths, a
 * folder, special files and a sparse 2 GiB file. The platform-specific cases are compiled only
 * where their system calls exist.
 */
#include "ComponentWithFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/resource.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
    // Copies each message the callback reports, in callback order, so results compare directly
    // with Messages literals.
    Messages split (const Bytes& block)
    {
        Messages found;
        forEachSysExMessage (block.data(), block.size(),
                             [&found] (const juce::uint8* first, size_t length) { found.emplace_back (first, first + length); });
        return found;
    }

    Bytes bytesOf (const juce::MemoryBlock& block)
    {
        // Copies exactly getSize() bytes of the block so they compare with a Bytes vector.
        const auto* first = static_cast<const juce::uint8*> (block.getData());
        return { first, first + block.getSize() };
    }

    juce::String hex (const Bytes& bytes)
    {
        // One space between bytes, and a visible marker for empty input so a trace is never blank.
        return bytes.empty() ? juce::String ("(empty)") : juce::String::toHexString (bytes.data(), (int) bytes.size(), 1);
    }

    // Names a test group; it uses the fixture as is.
    class SysExSplitting : public ComponentWithFiles {};
    class Loading : public ComponentWithFiles
    {
    protected:
        // Three complete messages with stray bytes before, between and after them, including a
        // lone F7 outside any message.
        const Bytes goodBytes { 0x00, 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7, 0x42, 0xf7, 0xf0, 0x43, 0x10, 0x4c, 0x00,
                                0x7e, 0xf7, 0x90, 0xf0, 0x01, 0x02, 0x03, 0xf7, 0x55 };
        // What the split must find in goodBytes, in file order, each from F0 to F7 inclusive.
        const Messages goodMessages { { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 },
                                      { 0xf0, 0x43, 0x10, 0x4c, 0x00, 0x7e, 0xf7 },
                                      { 0xf0, 0x01, 0x02, 0x03, 0xf7 } };
    };
}

//==============================================================================
TEST_F (SysExSplitting, FindsEachCompleteMessageInTheBlockAndTheLoadedList)
{
    // Rows cover the rule's edges. A second F0 inside an open message does not restart it (F0 01
    // F0 02 F7 is one message), and a stray F7 is skipped. An F0 with no later F7 is dropped, and
    // bytes at or above 0x80 inside a message are kept.
    const struct
    {
        Bytes input;
        Messages expected;
    } cases[] = {
        { { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 }, { { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 } } },
        { { 0x00, 0xf0, 0x01, 0xf7, 0x55, 0xf0, 0x02, 0x03, 0xf7 }, { { 0xf0, 0x01, 0xf7 }, { 0xf0, 0x02, 0x03, 0xf7 } } },
        { { 0xf0, 0xf7 }, { { 0xf0, 0xf7 } } },
        { { 0xf0, 0x01, 0xf0, 0x02, 0xf7 }, { { 0xf0, 0x01, 0xf0, 0x02, 0xf7 } } },
        { { 0xf7, 0xf0, 0x01, 0xf7 }, { { 0xf0, 0x01, 0xf7 } } },
        { { 0xf0, 0x01, 0xf7, 0xf7, 0xf0, 0x02, 0xf7 }, { { 0xf0, 0x01, 0xf7 }, { 0xf0, 0x02, 0xf7 } } },
        { { 0xf0, 0x01, 0xf7, 0xf0, 0x02, 0x03 }, { { 0xf0, 0x01, 0xf7 } } },
        { { 0xf0, 0x01, 0xf7, 0xf0 }, { { 0xf0, 0x01, 0xf7 } } },
        { { 0xf0, 0x01, 0x02 }, {} },
        { { 0x90, 0x3c, 0x64, 0x80, 0x3c, 0x00 }, {} },
        { { 0xf0, 0x81, 0xff, 0x90, 0xf7 }, { { 0xf0, 0x81, 0xff, 0x90, 0xf7 } } },
        { {}, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (hex (c.input));

        EXPECT_EQ (split (c.input), c.expected);

        // The same component loads every case in turn: each load must replace the list.
        load (write ("case.syx", c.input));
        EXPECT_EQ (rawMessages (probe), c.expected);
        // The label must end with the count, e.g. ", 2 messages)" for the second row; the cast
        // lets juce::String format the size_t count.
        EXPECT_TRUE (probe.fileLabel().getText().endsWith (", " + juce::String ((juce::uint64) c.expected.size()) + " messages)"))
            << probe.fileLabel().getText();
    }
}

TEST_F (SysExSplitting, SplittingTheSameBlockAgainGivesTheSameList)
{
    // Ends with an unfinished F0 04, which both splits must drop the same way.
    const Bytes block { 0xf0, 0x01, 0xf7, 0x33, 0xf0, 0x02, 0x03, 0xf7, 0xf0, 0x04 };
    const Messages expected { { 0xf0, 0x01, 0xf7 }, { 0xf0, 0x02, 0x03, 0xf7 } };

    EXPECT_EQ (split (block), expected);
    EXPECT_EQ (split (block), expected);

    // One file loaded twice: the second load must replace the list, not append to it, and log the
    // same way.
    const auto file = write ("twice.syx", block);

    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        SCOPED_TRACE ("load " + juce::String (attempt));
        const auto linesBefore = probe.logLines().size();

        load (file);

        EXPECT_EQ (rawMessages (probe), expected);
        expectLoaded ("twice.syx", block.size(), expected.size(), linesBefore);
    }
}

TEST_F (SysExSplitting, StandardMidiFileYieldsItsStoredSysExWithTheLengthBytes)
{
    // A stored SysEx event is F0, a variable-length count, then the rest of the message up to
    // and including F7. 130 bytes follow the count, so it takes two bytes: 81 02.
    Bytes payload;

    // 129 data bytes plus the closing F7 make the 130 counted bytes. Masking with 0x7f keeps every
    // data byte below 0x80, so none can be F0 or F7.
    for (int value = 0; value < 129; ++value)
        payload.push_back ((juce::uint8) (value & 0x7f));

    // The count bytes 81 02 stay in the expected message, because the split works on raw bytes and
    // does not parse the file's structure.
    Bytes storedMessage { 0xf0, 0x81, 0x02 };
    storedMessage.insert (storedMessage.end(), payload.begin(), payload.end());
    storedMessage.push_back (0xf7);

    Bytes track { 0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20, // tempo: 500000 us per quarter note
                  0x83, 0x60 };                             // delta time 480 before the SysEx event
    track.insert (track.end(), storedMessage.begin(), storedMessage.end());
    track.insert (track.end(), { 0x00, 0xff, 0x2f, 0x00 }); // end of track

    Bytes midiFile { 'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x60,
                     'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, (juce::uint8) track.size() };
    midiFile.insert (midiFile.end(), track.begin(), track.end());

    // Guards the test itself: another F0 or F7 in the header or track bytes would make the single
    // expected message wrong.
    ASSERT_EQ (std::count (midiFile.begin(), midiFile.end(), 0xf0), 1) << "only the stored event may start a message";
    ASSERT_EQ (std::count (midiFile.begin(), midiFile.end(), 0xf7), 1);

    EXPECT_EQ (split (midiFile), Messages { storedMessage });

    const auto linesBefore = probe.logLines().size();
    load (write ("song.mid", midiFile));

    EXPECT_EQ (rawMessages (probe), Messages { storedMessage });
    expectLoaded ("song.mid", midiFile.size(), 1, linesBefore);
}

//==============================================================================
TEST_F (Loading, ShowsLogsAndKeepsTheFileAndItsMessages)
{
    const auto linesBefore = probe.logLines().size();

    load (write ("update.syx", goodBytes));

    expectLoaded ("update.syx", goodBytes.size(), goodMessages.size(), linesBefore);
    EXPECT_EQ (rawMessages (probe), goodMessages);
    // The raw file bytes are kept as read, including the stray bytes that belong to no message.
    EXPECT_EQ (bytesOf (probe.fileData()), goodBytes);
    EXPECT_EQ (probe.fileName(), "update.syx");
}

TEST_F (Loading, FileWithoutCompleteMessagesLoadsWithNone)
{
    const struct
    {
        const char* name;
        Bytes bytes;
    } cases[] = {
        { "empty.syx", {} },
        { "unfinished.syx", { 0x90, 0x3c, 0x64, 0xf7, 0xf0, 0x01, 0x02 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case first loads goodBytes, so a list left over from an earlier load would show.
        load (write ("update.syx", goodBytes));
        ASSERT_EQ (probe.messages().size(), goodMessages.size());
        const auto linesBefore = probe.logLines().size();

        // An empty file and one whose only F0 has no F7 both load with zero messages, unlike the
        // failures below, which keep the old list.
        load (write (c.name, c.bytes));

        expectLoaded (c.name, c.bytes.size(), 0, linesBefore);
        EXPECT_TRUE (probe.messages().empty());
        EXPECT_EQ (bytesOf (probe.fileData()), c.bytes);
    }
}

TEST_F (Loading, SecondFileReplacesTheFirst)
{
    const Bytes secondBytes { 0xf0, 0x11, 0xf7, 0xf0, 0x22, 0x33, 0xf7 };

    load (write ("first.syx", goodBytes));
    // 3 is the size of goodMessages.
    ASSERT_EQ (probe.messages().size(), 3u);
    const auto linesBefore = probe.logLines().size();

    load (write ("second.syx", secondBytes));

    expectLoaded ("second.syx", secondBytes.size(), 2, linesBefore);
    EXPECT_EQ (rawMessages (probe), (Messages { { 0xf0, 0x11, 0xf7 }, { 0xf0, 0x22, 0x33, 0xf7 } }));
    EXPECT_EQ (bytesOf (probe.fileData()), secondBytes);
}

TEST_F (Loading, UnreadablePathFailsAndKeepsTheLoadedMessages)
{
    // A directory whose name ends in .syx, so only its being a folder can make the load fail.
    const auto subfolder = folder.getChildFile ("folder.syx");
    ASSERT_TRUE (subfolder.createDirectory().wasOk());

    struct FailureCase
    {
        const char* what;
        juce::File file;
    };

    std::vector<FailureCase> cases { { "missing path", folder.getChildFile ("missing.syx") },
                                     { "folder", subfolder } };

   #if ! JUCE_WINDOWS
    const auto fifo = folder.getChildFile ("fifo.syx");
    // A named pipe with no writer; the load is expected to fail on it rather than wait.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0) << std::strerror (errno);
    cases.push_back ({ "FIFO", fifo });
    // Reading /dev/zero never reaches an end.
    cases.push_back ({ "endless device", juce::File ("/dev/zero") });
   #endif

   #if JUCE_LINUX
    // Reports a size of 0 but yields its text when read.
    const juce::File procFile ("/proc/self/status");
    // Asserted so the case stays meaningful: the path must report a size of 0.
    ASSERT_EQ (procFile.getSize(), 0);
    cases.push_back ({ "file larger than its reported size", procFile });
   #endif

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The good file is reloaded before each case so the checks below can show that the failed
        // load kept it.
        load (write ("update.syx", goodBytes));
        ASSERT_TRUE (probe.sendButton().isEnabled());
        const auto linesBefore = probe.logLines().size();

        load (c.file);

        const auto lines = probe.logLines();
        ASSERT_EQ (lines.size(), linesBefore + 1) << "one timed entry, no plain copy:\n" << probe.log().getText();
        EXPECT_TRUE (isTimedEntry (lines[lines.size() - 1], "Failed to load file")) << lines[lines.size() - 1];
        EXPECT_EQ (probe.fileLabel().getText(), "File load failed");
        EXPECT_FALSE (probe.sendButton().isEnabled());
        EXPECT_EQ (rawMessages (probe), goodMessages);
    }
}

TEST_F (Loading, FileOver2GiBFailsWithoutBeingRead)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "needs ftruncate() to make a sparse file";
   #else
    load (write ("update.syx", goodBytes));
    ASSERT_TRUE (probe.sendButton().isEnabled());

    const auto huge = folder.getChildFile ("huge.syx");
    const auto hugeSize = (off_t) 1 << 31; // one byte over the largest int
    const auto fd = ::open (huge.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE (fd, 0) << std::strerror (errno);
    // errno is read straight after ftruncate, before close can change it.
    const auto truncated = ::ftruncate (fd, hugeSize) == 0;
    const auto truncateError = errno;
    ::close (fd);

    // Some file systems refuse a sparse file of this size; the test is skipped there instead of
    // failing.
    if (! truncated)
    {
        huge.deleteFile();
        GTEST_SKIP() << "the temp folder refuses a 2 GiB sparse file: " << std::strerror (truncateError);
    }

    ASSERT_EQ (huge.getSize(), (juce::int64) hugeSize);

    const auto peakMemoryKiB = []
    {
        rusage usage {};
        ::getrusage (RUSAGE_SELF, &usage);
        return (long) usage.ru_maxrss; // KiB on Linux, bytes elsewhere: only a growth bound is checked
    };

    // The 512 * 1024 growth limit below stays far under the file's 2 GiB whether ru_maxrss counts
    // KiB or bytes.
    const auto peakBefore = peakMemoryKiB();
    const auto linesBefore = probe.logLines().size();

    load (huge);
    // Deleted right after the load so the sparse file does not outlive the test.
    huge.deleteFile();

    EXPECT_LT (peakMemoryKiB() - peakBefore, 512L * 1024) << "the file's contents were read into memory";
    // The kept file data must stay under 1 MiB, nowhere near the file's 2 GiB.
    EXPECT_LT (probe.fileData().getSize(), (size_t) 1 << 20);

    const auto lines = probe.logLines();
    ASSERT_EQ (lines.size(), linesBefore + 1) << probe.log().getText();
    EXPECT_TRUE (isTimedEntry (lines[lines.size() - 1], "Failed to load file")) << lines[lines.size() - 1];
    EXPECT_EQ (probe.fileLabel().getText(), "File load failed");
    EXPECT_FALSE (probe.sendButton().isEnabled());
    EXPECT_EQ (rawMessages (probe), goodMessages);
   #endif
}

TEST_F (Loading, CancelledDialogChangesNothing)
{
    // Snapshots every visible piece of state, loads an empty File as a cancelled dialog, then
    // compares each piece with its snapshot.
    const auto expectCancelChangesNothing = [this]
    {
        const auto log = probe.log().getText();
        const auto label = probe.fileLabel().getText();
        const auto sendEnabled = probe.sendButton().isEnabled();
        const auto name = probe.fileName();
        const auto data = bytesOf (probe.fileData());
        const auto messages = rawMessages (probe);

        load (juce::File());

        EXPECT_EQ (probe.log().getText(), log);
        EXPECT_EQ (probe.fileLabel().getText(), label);
        EXPECT_EQ (probe.sendButton().isEnabled(), sendEnabled);
        EXPECT_EQ (probe.fileName(), name);
        EXPECT_EQ (bytesOf (probe.fileData()), data);
        EXPECT_EQ (rawMessages (probe), messages);
    };

    {
        SCOPED_TRACE ("right after construction");
        expectCancelChangesNothing();
        EXPECT_EQ (probe.fileLabel().getText(), "No file selected");
        EXPECT_FALSE (probe.sendButton().isEnabled());
    }

    {
        // The cancel check runs again once a file is loaded, so cancelling neither clears a loaded
        // file nor invents one.
        SCOPED_TRACE ("after a good load");
        load (write ("update.syx", goodBytes));
        expectCancelChangesNothing();
        EXPECT_EQ (rawMessages (probe), goodMessages);
        EXPECT_TRUE (probe.sendButton().isEnabled());
    }
}
