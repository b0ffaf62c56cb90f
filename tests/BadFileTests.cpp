// Files that no update tool wrote: noise, runs of a single status byte, a huge file of zeros.
// (A file over 2 GiB, which is refused unread, is covered with the other loading tests.)

#include "ComponentWithFiles.h"
#include "SysExReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <cstring>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
    /** The messages that a byte-by-byte reading of the rule finds. */
    Messages messagesByteByByte (const Bytes& bytes)
    {
        // Copies each run's bytes out by its offset and length, giving the messages the component
        // should end up with, in file order.
        Messages found;

        for (const auto& run : sysExRunsByteByByte (bytes.data(), bytes.size()))
            found.emplace_back (bytes.begin() + (std::ptrdiff_t) run.offset,
                                bytes.begin() + (std::ptrdiff_t) (run.offset + run.length));

        return found;
    }

    /** Loading these may take a while under Valgrind: the limit only catches a hang. */
    constexpr int loadLimitSeconds = 60;

    // A plain subclass whose only job is to give these tests their own suite name.
    class BadFiles : public ComponentWithFiles {};

   #if JUCE_LINUX
    /** A /proc/self/status figure in KiB ("VmRSS", "VmHWM"), or -1. */
    long statusKiB (const char* key)
    {
        // Matches the line that starts with the key and a colon, and parses the number that
        // follows the colon; the unit after it is ignored.
        for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/self/status").loadFileAsString()))
            if (line.startsWith (juce::String (key) + ":"))
                return (long) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

        return -1;
    }

    /** Makes the peak resident size start again from the current one. */
    bool resetPeakMemory()
    {
        // On Linux, writing "5" to this file resets the peak resident size (VmHWM) to the current
        // resident size.
        auto* file = std::fopen ("/proc/self/clear_refs", "w");

        if (file == nullptr)
            return false;

        const auto written = std::fputs ("5", file) >= 0;
        // The close has to succeed as well, because the buffered "5" may only reach the kernel
        // when the file is closed.
        return std::fclose (file) == 0 && written;
    }
   #endif
}

//==============================================================================
TEST_F (BadFiles, NoiseAndRunsOfOneStatusByteLoadWithWhatAByteByByteReadingFinds)
{
    // 1 << 20 is 1,048,576 bytes.
    constexpr size_t mebibyte = 1 << 20;

    Bytes noise (mebibyte);
    // A fixed seed gives the same noise, and so the same expected messages, on every run.
    std::mt19937 generator (20240611);
    std::generate (noise.begin(), noise.end(), [&generator] { return (juce::uint8) (generator() & 0xff); });

    const struct
    {
        const char* name;
        Bytes bytes;
        size_t expectedCount;
    } cases[] = {
        { "noise.syx", noise, messagesByteByByte (noise).size() },
        { "only-f0.syx", Bytes (mebibyte, 0xf0), 0 },
        { "only-f7.syx", Bytes (mebibyte, 0xf7), 0 },
    };

    // Makes sure the noise really exercises the scan and does not just pass with zero messages.
    ASSERT_GT (cases[0].expectedCount, 1000u) << "the noise should hold many messages";

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Lets expectLoaded check that this load added exactly two log lines.
        const auto linesBefore = probe.logLines().size();

        load (write (c.name, c.bytes), loadLimitSeconds);

        EXPECT_EQ (probe.messages().size(), c.expectedCount);
        EXPECT_TRUE (rawMessages (probe) == messagesByteByByte (c.bytes));
        EXPECT_TRUE (probe.fileData() == juce::MemoryBlock (c.bytes.data(), c.bytes.size()));
        expectLoaded (c.name, c.bytes.size(), c.expectedCount, linesBefore);
    }
}

TEST_F (BadFiles, GigabyteOfZerosLoadsWithNoMessagesInMemoryTheSizeOfTheFile)
{
   #if ! JUCE_LINUX
    GTEST_SKIP() << "measures memory through /proc/self";
   #else
    const auto file = folder.getChildFile ("zeros.syx");
    // 1 << 30 bytes is 1 GiB.
    const auto size = (off_t) 1 << 30;

    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE (fd, 0) << std::strerror (errno);
    const auto truncated = ::ftruncate (fd, size) == 0;
    // errno is saved before fstat and close can overwrite it.
    const auto truncateError = errno;
    struct stat info {};
    ::fstat (fd, &info);
    ::close (fd);

    // st_blocks counts 512-byte units; a fully allocated file would use 2,097,152 of them (1 GiB),
    // far more than the half-GiB limit, so the test is skipped unless the file is sparse.
    if (! truncated || (off_t) info.st_blocks * 512 > size / 2)
        GTEST_SKIP() << "the temp folder cannot hold a 1 GiB sparse file"
                     << (truncated ? juce::String() : ": " + juce::String (std::strerror (truncateError)));

    // Without the reset, VmHWM could still hold a higher peak from an earlier test.
    if (! resetPeakMemory())
        GTEST_SKIP() << "the kernel does not let the peak resident size be reset";

    const auto residentBefore = statusKiB ("VmRSS");
    const auto linesBefore = probe.logLines().size();

    load (file, loadLimitSeconds);

    const auto growthKiB = statusKiB ("VmHWM") - residentBefore;
    file.deleteFile();
    RecordProperty ("peak_growth_kib", (int) growthKiB);

    // The limit is 1,048,576 KiB × 11 / 10 + 32,768 KiB = 1,186,201 KiB: one copy of the file,
    // plus 10% and 32 MiB of slack.
    EXPECT_LE (growthKiB, (long) (size / 1024) * 11 / 10 + 32 * 1024) << "a 1 GiB file raised the peak by " << growthKiB / 1024 << " MiB";
    EXPECT_TRUE (probe.messages().empty());
    // The whole file is kept in memory, even though it holds no messages.
    EXPECT_EQ (probe.fileData().getSize(), (size_t) size);
    expectLoaded ("zeros.syx", (size_t) size, 0, linesBefore);
   #endif
}
