#include "MainComponent.h"

//==============================================================================
/** The one window: a native title bar with all three buttons, resizable between 400 x 300 and
    800 x 600, opening centred at 600 x 500 with the main component as its content. */
class MainWindow : public juce::DocumentWindow
{
public:
    explicit MainWindow (const juce::String& name)
        : DocumentWindow (name, juce::Colour (0xffd3d3d3), DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new MainComponent(), true);
        setResizable (true, true);
        setResizeLimits (400, 300, 800, 600);
        centreWithSize (600, 500);
        setVisible (true);
    }

    void closeButtonPressed() override
    {
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
    }

    /** JUCE 7 gives a resizable window with a title bar the resizable style by itself. From
        JUCE 8.0.2 on it does so only on systems whose borderless windows can be resized from
        outside (Windows, macOS): on Linux the native frame then offers no resizing and the
        window manager gets no size limits. Asking for the style whenever the window is
        resizable keeps both versions at JUCE 7's behaviour. */
    int getDesktopWindowStyleFlags() const override
    {
        auto styleFlags = DocumentWindow::getDesktopWindowStyleFlags();

        if (isResizable())
            styleFlags |= juce::ComponentPeer::windowIsResizable;

        return styleFlags;
    }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};

//==============================================================================
class MidiSysExSenderApplication : public juce::JUCEApplication
{
public:
    MidiSysExSenderApplication() = default;
    ~MidiSysExSenderApplication() override = default;

    const juce::String getApplicationName() override { return "DIRAD R4 VIRIDA Updater"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        mainWindow = std::make_unique<MainWindow> (getApplicationName());
    }

    void shutdown() override
    {
        mainWindow = nullptr;
    }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override
    {
        quit();
    }

private:
    std::unique_ptr<MainWindow> mainWindow;
};

//==============================================================================
START_JUCE_APPLICATION (MidiSysExSenderApplication)
