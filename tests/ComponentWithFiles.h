#pragma once

#include "MainComponentProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

using Bytes = std::vector<juce::uint8>;
using Messages = std::vector<Bytes>;

/** The loaded messages as plain bytes. */
inline Messages rawMessages (const MainComponentProbe& probe)
{
    Messages raw;

    for (const auto& message : probe.messages())
        raw.emplace_back (message.getRawData(), message.getRawData() + message.getRawDataSize());

    return raw;
}

/** Ends the run when a load has not returned in time: a blocked open, an endless read or a
    quadratic scan would otherwise hang the whole suite instead of failing it. */
class Watchdog
{
public:
    Watchdog (juce::String whatIsLoaded, int limitSeconds) : what (std::move (whatIsLoaded)), seconds (limitSeconds) {}

    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            finished = true;
        }

        wakeUp.notify_one();
        thread.join();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock (mutex);

        if (! wakeUp.wait_for (lock, std::chrono::seconds (seconds), [this] { return finished; }))
        {
            std::fprintf (stderr, "FAILED: loading '%s' has not returned after %d s\n", what.toRawUTF8(), seconds);
            std::fflush (stderr);
            std::_Exit (1);
        }
    }

    juce::String what;
    int seconds;
    std::mutex mutex;
    std::condition_variable wakeUp;
    bool finished = false;
    std::thread thread { [this] { watch(); } };
};

/** A fresh component and a scratch folder that is removed afterwards. */
class ComponentWithFiles : public ::testing::Test
{
protected:
    void TearDown() override { folder.deleteRecursively(); }

    juce::File write (const juce::String& name, const Bytes& bytes) const
    {
        const auto file = folder.getChildFile (name);

        // replaceWithData() deletes the file instead of writing zero bytes, and create() keeps
        // an existing file's contents.
        EXPECT_TRUE (bytes.empty() ? file.deleteFile() && file.create().wasOk()
                                   : file.replaceWithData (bytes.data(), bytes.size()));
        EXPECT_EQ (file.getSize(), (juce::int64) bytes.size());
        return file;
    }

    void load (const juce::File& file, int limitSeconds = 10) const
    {
        const Watchdog watchdog (file.getFullPathName(), limitSeconds);
        probe.loadFile (file);
    }

    /** The outcome of a successful load: label, send button, the report and its plain copy. */
    void expectLoaded (const juce::String& name, size_t size, size_t messageCount, int linesBefore) const
    {
        const auto count = juce::String ((juce::uint64) messageCount);

        EXPECT_EQ (probe.fileLabel().getText(),
                   "File: " + name + " (Size: " + juce::String ((juce::uint64) size) + " bytes, " + count + " messages)");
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
                                 .getChildFile ("virida-test-files-" + juce::String (getpid()) + "-"
                                                + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        created.createDirectory();
        return created;
    }();

    std::unique_ptr<MainComponent> component = std::make_unique<MainComponent>();
    MainComponentProbe probe { *component };
};
