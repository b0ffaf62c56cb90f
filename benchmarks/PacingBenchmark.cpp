// The sending side of the pacing benchmark (benchmarks/pacing.sh): the program's component, driven
// as a user drives it (load a file, choose the output device, Connect, Send), sends a file of
// SysEx messages and runs the message loop until the transmission completes. The pedal's side,
// started by the script, times the arrivals.
//   usage: virida_pacing_benchmark OUTPUT_DEVICE [MESSAGES [BYTES]]
// BYTES is each message's size, F0 and F7 included (default 64); MESSAGES defaults to 600.

#include "MainComponentProbe.h"

#include <iostream>

namespace
{
    juce::File writeUpdate (const juce::File& file, int count, int size)
    {
        juce::MemoryOutputStream data;

        for (int k = 0; k < count; ++k)
        {
            data.writeByte ((char) 0xf0);

            for (int i = 0; i < size - 2; ++i)
                data.writeByte ((char) ((k + i) & 0x7f));

            data.writeByte ((char) 0xf7);
        }

        file.replaceWithData (data.getData(), data.getDataSize());
        return file;
    }

    bool choose (juce::ComboBox& list, const juce::String& name)
    {
        for (int i = 0; i < list.getNumItems(); ++i)
        {
            if (list.getItemText (i) == name)
            {
                list.setSelectedId (list.getItemId (i), juce::sendNotificationAsync);
                MainComponentProbe::pump (20);
                return true;
            }
        }

        return false;
    }
}

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: virida_pacing_benchmark OUTPUT_DEVICE [MESSAGES [BYTES]]\n";
        return 2;
    }

    const juce::String device (argv[1]);
    const int count = argc > 2 ? std::atoi (argv[2]) : 600;
    const int size = argc > 3 ? std::atoi (argv[3]) : 64;

    if (count < 2 || size < 2)
    {
        std::cerr << "want at least 2 messages of at least 2 bytes\n";
        return 2;
    }

    // Without a display this only marks X as unavailable; the component works all the same.
    juce::ScopedJuceInitialiser_GUI juce;
    MainComponent component;
    MainComponentProbe probe (component);

    juce::TemporaryFile file (".syx");
    probe.loadFile (writeUpdate (file.getFile(), count, size));

    if ((int) probe.messages().size() != count)
    {
        std::cerr << "the component split the file into " << probe.messages().size() << " messages, not " << count << "\n";
        return 1;
    }

    if (! choose (probe.outputList(), device))
    {
        std::cerr << "no output device \"" << device << "\" in the list\n";
        return 1;
    }

    MainComponentProbe::click (probe.connectButton());

    if (! probe.isConnected())
    {
        std::cerr << "could not connect to \"" << device << "\"\n";
        return 1;
    }

    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto limit = start + 5 * 100.0 * count + 60000.0; // a stuck transmission, not a slow one
    MainComponentProbe::click (probe.sendButton());

    while (probe.isSending() && juce::Time::getMillisecondCounterHiRes() < limit)
        MainComponentProbe::pump (20);

    const auto sent = probe.currentMessageIndex();
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    MainComponentProbe::click (probe.disconnectButton());

    std::cout << "sent " << sent << " of " << count << " messages of " << size << " bytes in "
              << juce::String (seconds, 2) << " s\n";
    return sent == count ? 0 : 1;
}
