#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>
#include <memory>
#include <vector>

//==============================================================================
/** Finds the System Exclusive messages in a block of bytes.

    Each F0 starts a message that ends at the next F7, both included; an F0 in between stays
    inside the message. Bytes between messages are skipped, and an F0 that no F7 follows ends
    the scan: that unterminated tail is dropped. The block is walked once, front to back, and
    onMessage (const juce::uint8* firstByte, size_t length) is called for each message in order.
*/
template <typename Callback>
void forEachSysExMessage (const juce::uint8* data, size_t size, Callback&& onMessage)
{
    const auto* const end = data + size;

    for (const auto* cursor = data; cursor < end;)
    {
        const auto* start = static_cast<const juce::uint8*> (std::memchr (cursor, 0xf0, (size_t) (end - cursor)));

        if (start == nullptr)
            return;

        const auto* last = static_cast<const juce::uint8*> (std::memchr (start + 1, 0xf7, (size_t) (end - start - 1)));

        if (last == nullptr)
            return;

        onMessage (start, (size_t) (last - start) + 1);
        cursor = last + 1;
    }
}

class MainComponent;

//==============================================================================
/** Paces a transmission: every tick sends the owner's next SysEx message. */
class SysExTimer : public juce::Timer
{
public:
    explicit SysExTimer (MainComponent* ownerToUse);
    ~SysExTimer() override;

    void timerCallback() override;

private:
    MainComponent* owner;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SysExTimer)
};

//==============================================================================
/** The window's content: device lists, buttons, status, file label and the log pane, plus the
    open MIDI ports, the loaded file and the transmission that sends it.
*/
class MainComponent : public juce::Component,
                      public juce::Button::Listener,
                      public juce::ComboBox::Listener,
                      public juce::Timer,
                      public juce::MidiInputCallback
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void buttonClicked (juce::Button*) override;
    void comboBoxChanged (juce::ComboBox*) override;

    /** The status display, every 100 ms. */
    void timerCallback() override;

    /** Called on the MIDI input thread; leaves the finished log line with the pending lines,
        which the message thread takes into the log with its next write or status tick. */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    /** The stamp in front of a timed log entry: "9:05", "14:30", "0:07". */
    static juce::String formatTimeStamp (juce::Time time);

private:
    friend class SysExTimer;
    friend struct MainComponentProbe; // the tests' window into the controls

    //==============================================================================
    void logMessage (const juce::String& text);
    void appendPlainLine (const juce::String& text);
    void logReport (const juce::String& text); // a timed entry with its plain copy

    /** Puts the lines that came in from the input thread, then the given text (whole lines,
        each ended by a line feed), at the end of the log in one insert. Within an operation
        (see OperationScope) it takes only the incoming lines that were waiting when the
        operation began; those that come in while it runs stand after its lines. */
    void appendToLog (const juce::String& lines);

    /** Marks one message-thread operation that writes to the log (a click, a tick, a chooser's
        completion) for as long as it lives. */
    struct OperationScope
    {
        explicit OperationScope (MainComponent& ownerToUse);
        ~OperationScope();

        MainComponent& owner;
        const int outerValue;
    };

    void refreshMidiDevices();
    void fillDeviceLists (juce::NotificationType); // refreshMidiDevices, with the notification given

    /** Fills the lists again, without a notification, when the framework's port list first
        changes (JUCE 8 reads the system's ports only after the component was built). */
    void takeFirstPortReading();

    void selectSysExFile();
    void loadSysExFile (const juce::FileChooser& chooser);
    void loadSysExFile (const juce::File& chosenFile);
    bool readSysExFile (const juce::File& file);
    void parseSysExMessages();

    void connectToMidiDevice();
    void disconnectFromMidiDevice();

    void startSendingSysEx();
    void sendNextSysExMessage();

    //==============================================================================
    // Lines from the input thread that the log has not taken yet, oldest first. Declared before
    // the ports so that they outlive an input callback still running while a port is released.
    juce::CriticalSection pendingLinesLock;
    juce::StringArray pendingLines;

    // How many of the pending lines were waiting when the current operation began and are still
    // to be taken in by it; -1 outside an operation, where a write takes them all.
    int linesWaitingForOperation = -1;

    // When the log last took an insert (Time::getMillisecondCounterHiRes), message thread only.
    double lastInsertTime = 0.0;

    std::unique_ptr<juce::MidiOutput> midiOutput;
    std::unique_ptr<juce::MidiInput> midiInput;

    juce::ComboBox outputDeviceComboBox;
    juce::ComboBox inputDeviceComboBox;

    juce::TextButton refreshButton;
    juce::TextButton selectFileButton;
    juce::TextButton sendButton;
    juce::TextButton connectButton;
    juce::TextButton disconnectButton;

    juce::Label statusLabel;
    juce::Label fileLabel;

    juce::TextEditor logTextEditor;

    juce::MemoryBlock sysExFileData;
    juce::String sysExFileName;

    bool isConnected = false;
    std::unique_ptr<juce::FileChooser> fileChooser;
    bool isSending = false;
    int currentMessageIndex = 0;

    std::vector<juce::MidiMessage> sysExMessages;

    std::unique_ptr<SysExTimer> sysExTimer;

    // The devices behind the list items as the last refresh saw them (item id = position + 1),
    // so that connecting opens the device the user picked even if the system's list has
    // changed since.
    juce::Array<juce::MidiDeviceInfo> listedOutputDevices;
    juce::Array<juce::MidiDeviceInfo> listedInputDevices;

   #if JUCE_MAJOR_VERSION >= 8
    juce::MidiDeviceListConnection firstPortReading; // see the constructor
   #endif

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
