#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // Components, timers and the message loop need the framework's GUI support; without a
    // display it only marks X as unavailable.
    juce::ScopedJuceInitialiser_GUI juce;

    return RUN_ALL_TESTS();
}
