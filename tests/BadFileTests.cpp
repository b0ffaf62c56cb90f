// Files that no update tool wrote: noise, runs of a single status byte, a huge file of zeros.
// (A file over 2 GiB, which is refused unread, is covered with the other loading tests.)

#include "MainComponentProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <cstring>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
    using Bytes = std::vector<juce::uint8>;
    using Messages = std::vector<Bytes>;

    /** The messages found by reading one byte at a time: an F0 outside a message opens one, the
        next F7 closes it, and an unclosed one at the end is dropped. */
    Messages messagesByteByByte (const Bytes& bytes)
    {
        Messages found;
        std::optional<size_t> start;

        for (size_t i = 0; i < bytes.size(); ++i)
        {
            if (! start && bytes[i] == 0xf0)
            {
                start = i;
            }
            else if (start && bytes[i] == 0xf7)
            {
                found.emplace_back (bytes.begin() + (std::ptrdiff_t) *start, bytes.begin() + (std::ptrdiff_t) i + 1);
                start.reset();
            }
        }

        return found;
    }

    Messages loadedMessages (const MainComponentProbe& probe)
    {
        Messages loaded;

        for (const auto& message : probe.messages())
            loaded.emplace_back (message.getRawData(), message.getRawData() + message.getRawDataSize());

        return loaded;
    }

    /** Ends the run when a load has not returned after a minute: an endless or quadratic scan
        fails the suite instead of hanging it. */
    class Deadline
    {
    public:
        explicit Deadline (juce::String whatIsLoaded) : what (std::move (whatIsLoaded)) {}

        ~Deadline()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                finished = true;
            }

            wakeUp.notify_one();
            thread.join();
        }

    private:
        juce::String what;
        std::mutex mutex;
        std::condition_variable wakeUp;
        bool finished = false;

        std::thread thread { [this]
        {
            std::unique_lock<std::mutex> lock (mutex);

            if (! wakeUp.wait_for (lock, std::chrono::seconds (60), [this] { return finished; }))
            {
                std::fprintf (stderr, "FAILED: loading '%s' has not returned after 60 s\n", what.toRawUTF8());
                std::fflush (stderr);
                std::_Exit (1);
            }
        } };
    };

    class BadFiles : public ::testing::Test
    {
    protected:
        void TearDown() override { folder.deleteRecursively(); }

        juce::File write (const juce::String& name, const Bytes& bytes) const
        {
            const auto file = folder.getChildFile (name);
            EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
            return file;
        }

        void load (const juce::File& file) const
        {
            const Deadline deadline (file.getFullPathName());
            probe.loadFile (file);
        }

        /** A successful load: label, send button, the report and its plain copy. */
        void expectLoaded (const juce::String& name, juce::int64 size, size_t messageCount, int linesBefore) const
        {
            const auto count = juce::String ((juce::uint64) messageCount);

            EXPECT_EQ (probe.fileLabel().getText(), "File: " + name + " (Size: " + juce::String (size) + " bytes, " + count + " messages)");
            EXPECT_TRUE (probe.sendButton().isEnabled());

            const auto report = "File loaded: " + name + " (" + count + " SysEx messages)";
            const auto lines = probe.logLines();
            ASSERT_EQ (lines.size(), linesBefore + 2) << probe.log().getText();
            EXPECT_TRUE (isTimedEntry (lines[lines.size() - 2], report)) << lines[lines.size() - 2];
            EXPECT_EQ (lines[lines.size() - 1], report);
        }

        juce::File folder = []
        {
            const auto created = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                     .getChildFile ("virida-bad-files-" + juce::String (getpid()) + "-"
                                                    + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
            created.createDirectory();
            return created;
        }();

        std::unique_ptr<MainComponent> component = std::make_unique<MainComponent>();
        MainComponentProbe probe { *component };
    };

   #if JUCE_LINUX
    /** A /proc/self/status figure in KiB ("VmRSS", "VmHWM"), or -1. */
    long statusKiB (const char* key)
    {
        for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/self/status").loadFileAsString()))
            if (line.startsWith (juce::String (key) + ":"))
                return (long) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

        return -1;
    }

    /** Makes the peak resident size start again from the current one. */
    bool resetPeakMemory()
    {
        auto* file = std::fopen ("/proc/self/clear_refs", "w");

        if (file == nullptr)
            return false;

        const auto written = std::fputs ("5", file) >= 0;
        return std::fclose (file) == 0 && written;
    }
   #endif
}

//==============================================================================
TEST_F (BadFiles, NoiseAndRunsOfOneStatusByteLoadWithWhatAByteByByteReadingFinds)
{
    constexpr size_t mebibyte = 1 << 20;

    Bytes noise (mebibyte);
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

    ASSERT_GT (cases[0].expectedCount, 1000u) << "the noise should hold many messages";

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto linesBefore = probe.logLines().size();

        load (write (c.name, c.bytes));

        EXPECT_EQ (probe.messages().size(), c.expectedCount);
        EXPECT_TRUE (loadedMessages (probe) == messagesByteByByte (c.bytes));
        EXPECT_TRUE (probe.fileData() == juce::MemoryBlock (c.bytes.data(), c.bytes.size()));
        expectLoaded (c.name, (juce::int64) c.bytes.size(), c.expectedCount, linesBefore);
    }
}

TEST_F (BadFiles, GigabyteOfZerosLoadsWithNoMessagesInMemoryTheSizeOfTheFile)
{
   #if ! JUCE_LINUX
    GTEST_SKIP() << "measures memory through /proc/self";
   #else
    const auto file = folder.getChildFile ("zeros.syx");
    const auto size = (off_t) 1 << 30;

    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE (fd, 0) << std::strerror (errno);
    const auto truncated = ::ftruncate (fd, size) == 0;
    const auto truncateError = errno;
    struct stat info {};
    ::fstat (fd, &info);
    ::close (fd);

    if (! truncated || (off_t) info.st_blocks * 512 > size / 2)
        GTEST_SKIP() << "the temp folder cannot hold a 1 GiB sparse file"
                     << (truncated ? juce::String() : ": " + juce::String (std::strerror (truncateError)));

    if (! resetPeakMemory())
        GTEST_SKIP() << "the kernel does not let the peak resident size be reset";

    const auto residentBefore = statusKiB ("VmRSS");
    const auto linesBefore = probe.logLines().size();

    load (file);

    const auto growthKiB = statusKiB ("VmHWM") - residentBefore;
    file.deleteFile();
    RecordProperty ("peak_growth_kib", (int) growthKiB);

    EXPECT_LE (growthKiB, (long) (size / 1024) * 11 / 10 + 32 * 1024) << "a 1 GiB file raised the peak by " << growthKiB / 1024 << " MiB";
    EXPECT_TRUE (probe.messages().empty());
    EXPECT_EQ (probe.fileData().getSize(), (size_t) size);
    expectLoaded ("zeros.syx", (juce::int64) size, 0, linesBefore);
   #endif
}
