// An empty window of the same build settings as the program: a native title bar with all three
// buttons, 600 x 500, an empty component. The yardstick for the program's idle CPU, start-up
// time and memory.

#include <juce_gui_basics/juce_gui_basics.h>

class EmptyWindow : public juce::DocumentWindow
{
public:
    explicit EmptyWindow (const juce::String& name)
        : DocumentWindow (name, juce::Colour (0xffd3d3d3), DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);

        auto* content = new juce::Component();
        content->setSize (600, 500);
        setContentOwned (content, true);

        centreWithSize (600, 500);
        setVisible (true);
    }

    void closeButtonPressed() override
    {
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
    }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EmptyWindow)
};

class EmptyWindowApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Empty JUCE Window"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override { window = std::make_unique<EmptyWindow> (getApplicationName()); }
    void shutdown() override { window = nullptr; }
    void systemRequestedQuit() override { quit(); }

private:
    std::unique_ptr<EmptyWindow> window;
};

START_JUCE_APPLICATION (EmptyWindowApplication)
