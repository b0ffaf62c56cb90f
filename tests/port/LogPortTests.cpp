// The log of a transmission on real ports: a pedal that answers every message, and a user who
// clicks Send again and clicks, drags and selects in the log pane while it runs. Every report
// must be there, once, in order, its plain copy under its timed entry.

#include "PortTestSupport.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <poll.h>
#include <thread>

namespace
{
    /** The pedal: reads what the program sends on one raw port of the virtual card, keeps it,
        and answers each complete SysEx message on another raw port with a controller message
        whose value counts the messages (1, 2, ... modulo 128). */
    class AnsweringPedal
    {
    public:
        AnsweringPedal (int listenPort, int answerPort)
            : input (::open (rawDevice (listenPort).toRawUTF8(), O_RDONLY | O_NONBLOCK)),
              output (::open (rawDevice (answerPort).toRawUTF8(), O_WRONLY))
        {
            if (input >= 0 && output >= 0)
                thread = std::thread ([this] { run(); });
        }

        ~AnsweringPedal()
        {
            stopping = true;

            if (thread.joinable())
                thread.join();

            if (input >= 0)
                ::close (input);

            if (output >= 0)
                ::close (output);
        }

        bool isReady() const { return thread.joinable(); }

        Bytes received() const
        {
            const std::lock_guard<std::mutex> guard (lock);
            return bytes;
        }

        static juce::String answerLine (int messageNumber)
        {
            return "Received Controller: 16 Value: " + juce::String (messageNumber % 128);
        }

    private:
        void run()
        {
            int answered = 0;

            while (! stopping)
            {
                pollfd descriptor { input, POLLIN, 0 };

                if (::poll (&descriptor, 1, 20) <= 0)
                    continue;

                juce::uint8 buffer[256];
                const auto count = ::read (input, buffer, sizeof (buffer));

                for (ssize_t i = 0; i < count; ++i)
                {
                    {
                        const std::lock_guard<std::mutex> guard (lock);
                        bytes.push_back (buffer[i]);
                    }

                    if (buffer[i] == 0xf7)
                    {
                        const juce::uint8 answer[] { 0xb0, 16, (juce::uint8) (++answered % 128) };
                        [[maybe_unused]] const auto written = ::write (output, answer, sizeof (answer));
                    }
                }
            }
        }

        int input = -1, output = -1;
        std::atomic<bool> stopping { false };
        mutable std::mutex lock;
        Bytes bytes;
        std::thread thread;
    };

    /** What a transmission of these messages writes: each report's text, in order. */
    juce::StringArray transmissionReports (const std::vector<Bytes>& messages)
    {
        const auto total = juce::String ((int) messages.size());
        juce::StringArray reports { "Starting SysEx transmission (" + total + " messages)" };

        for (size_t i = 0; i < messages.size(); ++i)
            reports.add ("Sent SysEx message " + juce::String ((int) i + 1) + " of " + total
                         + " (" + juce::String ((int) messages[i].size() - 2) + " bytes)");

        reports.add ("SysEx transmission completed (" + total + " messages sent)");
        return reports;
    }

    /** A mouse event on the log pane at a point of it, as the window would deliver it. */
    juce::MouseEvent mouseOn (juce::TextEditor& pane, juce::Point<float> at, juce::Point<float> downAt, bool dragged)
    {
        const auto now = juce::Time::getCurrentTime();

        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at,
                                 juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                 juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                 juce::MouseInputSource::defaultTiltY, &pane, &pane, now, downAt, now, 1, dragged);
    }

    class LogPortTest : public PortTest
    {
    protected:
        /** Checks the lines of one transmission: its reports, each timed entry with its plain copy
            under it, in order, and besides them only the expected other lines, each where the
            given rule allows it. */
        void expectEveryReport (const juce::StringArray& lines, const juce::StringArray& reports,
                                std::function<bool (const juce::String&)> isOther, juce::StringArray& others)
        {
            int next = 0;

            for (int i = 0; i < lines.size(); ++i)
            {
                if (isOther (lines[i]))
                {
                    others.add (lines[i]);
                    continue;
                }

                ASSERT_LT (next, reports.size()) << "extra line " << i << ": " << lines[i] << "\n" << lines.joinIntoString ("\n");
                ASSERT_TRUE (isTimedEntry (lines[i], reports[next]))
                    << "line " << i << ": " << lines[i] << " / expected the entry " << reports[next] << "\n" << lines.joinIntoString ("\n");
                ASSERT_LT (i + 1, lines.size());
                ASSERT_EQ (lines[i + 1], reports[next]) << "line " << i + 1 << ": the plain copy must follow its entry";
                ++i;
                ++next;
            }

            EXPECT_EQ (next, reports.size()) << "missing reports from " << reports[juce::jmin (next, reports.size() - 1)];
        }
    };
}

//==============================================================================
TEST_F (LogPortTest, APedalAnsweringEveryMessageLeavesEveryLineInOrder)
{
    const auto messages = updateMessages (40);

    AnsweringPedal pedal (pedalOut, pedalIn);
    ASSERT_TRUE (pedal.isReady());

    load (messages);
    connect (pedalOut, pedalIn);
    const auto first = lineCount();
    MainComponentProbe::click (probe.sendButton());

    ASSERT_TRUE (pumpUntil ([&] { return ! probe.isSending(); }, 60000));
    ASSERT_TRUE (pumpUntil ([&] { return logHas (AnsweringPedal::answerLine ((int) messages.size())); }, 10000));
    MainComponentProbe::pump (300);

    const auto lines = linesSince (first);
    const auto reports = transmissionReports (messages);
    juce::StringArray answers;
    expectEveryReport (lines, reports, [] (const juce::String& line) { return line.startsWith ("Received"); }, answers);

    juce::StringArray expectedAnswers;

    for (int k = 1; k <= (int) messages.size(); ++k)
        expectedAnswers.add (AnsweringPedal::answerLine (k));

    EXPECT_EQ (answers, expectedAnswers);

    // An answer comes after the report of the message it answers.
    for (int k = 1; k <= (int) messages.size(); ++k)
    {
        const auto sentAt = lines.indexOf (reports[k]); // the plain copy
        int answerAt = -1;

        for (int i = 0, seen = 0; i < lines.size() && answerAt < 0; ++i)
            if (lines[i].startsWith ("Received") && ++seen == k)
                answerAt = i;

        EXPECT_LT (sentAt, answerAt) << "answer " << k;
    }

    EXPECT_TRUE (pedal.received() == concatenate (messages, messages.size()));
}

TEST_F (LogPortTest, SendClickedAgainAndTheUserInThePaneDuringATransmissionLoseNoReport)
{
    const auto messages = updateMessages (40);

    Recorder pedal (pedalOut);
    ASSERT_TRUE (pedal.ready);

    load (messages);
    connect (pedalOut, -1);
    const auto first = lineCount();
    MainComponentProbe::click (probe.sendButton());

    auto& pane = probe.log();
    juce::Random random (4711);
    int refusals = 0;

    // Until five ticks before the end, so that no click can start a second transmission.
    for (int step = 0; probe.isSending() && probe.currentMessageIndex() < (int) messages.size() - 5; ++step)
    {
        const auto somewhere = [&]
        {
            return juce::Point<float> ((float) random.nextInt (juce::jmax (1, pane.getWidth())),
                                       (float) random.nextInt (juce::jmax (1, pane.getHeight())));
        };

        switch (step % 4)
        {
            case 0:
                MainComponentProbe::click (probe.sendButton());
                ++refusals;
                break;

            case 1: // a click: press and release are separate events, a tick may fall between
            {
                const auto at = somewhere();
                juce::MessageManager::callAsync ([&pane, at] { pane.mouseDown (mouseOn (pane, at, at, false)); });
                MainComponentProbe::pump (random.nextInt (60));
                juce::MessageManager::callAsync ([&pane, at] { pane.mouseUp (mouseOn (pane, at, at, false)); });
                break;
            }

            case 2: // a drag across the lines, held over a tick or two
            {
                const auto from = somewhere();
                juce::MessageManager::callAsync ([&pane, from] { pane.mouseDown (mouseOn (pane, from, from, false)); });

                for (int move = 0; move < 4; ++move)
                {
                    const auto to = somewhere();
                    MainComponentProbe::pump (10 + random.nextInt (40));
                    juce::MessageManager::callAsync ([&pane, from, to] { pane.mouseDrag (mouseOn (pane, to, from, true)); });
                }

                const auto to = somewhere();
                MainComponentProbe::pump (random.nextInt (40));
                juce::MessageManager::callAsync ([&pane, from, to] { pane.mouseUp (mouseOn (pane, to, from, true)); });
                break;
            }

            default: // select all, then read the selection as a copy would, a moment later
                juce::MessageManager::callAsync ([&pane] { pane.keyPressed (juce::KeyPress ('a', juce::ModifierKeys::commandModifier, 0)); });
                MainComponentProbe::pump (random.nextInt (60));
                juce::MessageManager::callAsync ([&pane] { [[maybe_unused]] const auto copied = pane.getHighlightedText(); });
                break;
        }

        MainComponentProbe::pump (10 + random.nextInt (50));
    }

    ASSERT_GE (refusals, 3);
    ASSERT_TRUE (pumpUntil ([&] { return ! probe.isSending(); }, 60000));
    MainComponentProbe::pump (300);

    const auto lines = linesSince (first);
    juce::StringArray others;
    expectEveryReport (lines, transmissionReports (messages),
                       [] (const juce::String& line) { return isTimedEntry (line, "Already sending SysEx messages"); }, others);
    EXPECT_EQ (others.size(), refusals);
    EXPECT_EQ (lines.size(), 2 * (int) messages.size() + 4 + refusals);

    EXPECT_TRUE (pedal.waitFor (concatenate (messages, messages.size()).size()) == concatenate (messages, messages.size()));
}
