#include "MainComponent.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace
{
    const juce::String titleText { "DIRAD R4 VIRIDA Updater" };

    constexpr int tickMilliseconds = 100;
    constexpr int placeholderItemId = -1;

    const juce::Colour black { 0xff000000 };
    const juce::Colour lightGrey { 0xffd3d3d3 };
    const juce::Colour connectedGreen { 0xff008000 };
    const juce::Colour disconnectedRed { 0xffff0000 };

    /** Only an ordinary file may be read: a device such as /dev/zero never ends, and opening a
        FIFO blocks until someone writes to it. */
    bool isRegularFile (const juce::File& file)
    {
       #if JUCE_WINDOWS
        const std::filesystem::path path (file.getFullPathName().toWideCharPointer());
       #else
        const std::filesystem::path path (file.getFullPathName().toStdString());
       #endif

        std::error_code error;
        return std::filesystem::is_regular_file (path, error);
    }

    /** Fills an empty device list: the placeholder first, then one item per named device, with
        the id of its position + 1; the placeholder ends up selected. */
    void fillDeviceList (juce::ComboBox& box,
                         const juce::String& placeholder,
                         const juce::Array<juce::MidiDeviceInfo>& devices,
                         juce::NotificationType notification)
    {
        box.addItem (placeholder, placeholderItemId);

        for (int position = 0; position < devices.size(); ++position)
            if (const auto& name = devices.getReference (position).name; name.isNotEmpty())
                box.addItem (name, position + 1); // an unnamed device gets no item; ids keep their positions

        box.setSelectedId (placeholderItemId, notification);
    }

    /** The device behind the selected item of a list, or nullptr for the placeholder, for no
        selection, or for an id that the last refresh gave no device. */
    const juce::MidiDeviceInfo* selectedDevice (const juce::ComboBox& box,
                                                const juce::Array<juce::MidiDeviceInfo>& listedDevices)
    {
        const auto position = box.getSelectedId() - 1;

        if (! juce::isPositiveAndBelow (position, listedDevices.size()))
            return nullptr;

        return &listedDevices.getReference (position);
    }

    /** The log line for an incoming message, or an empty string for kinds that are not logged. */
    juce::String describeIncomingMessage (const juce::MidiMessage& message)
    {
        if (message.isSysEx())
            return "Received SysEx message (" + juce::String (message.getSysExDataSize()) + " bytes)";

        if (message.isNoteOn())
            return "Received Note On: " + juce::String (message.getNoteNumber())
                 + " Velocity: " + juce::String ((int) message.getVelocity());

        if (message.isNoteOff())
            return "Received Note Off: " + juce::String (message.getNoteNumber());

        if (message.isController())
            return "Received Controller: " + juce::String (message.getControllerNumber())
                 + " Value: " + juce::String (message.getControllerValue());

        return {};
    }
}

//==============================================================================
SysExTimer::SysExTimer (MainComponent* ownerToUse) : owner (ownerToUse) {}

SysExTimer::~SysExTimer() = default;

void SysExTimer::timerCallback()
{
    if (owner != nullptr)
    {
        const MainComponent::OperationScope operation (*owner);
        owner->sendNextSysExMessage();
    }
}

//==============================================================================
MainComponent::MainComponent()
{
    setSize (600, 500);

    addAndMakeVisible (outputDeviceComboBox);
    outputDeviceComboBox.addListener (this);

    addAndMakeVisible (inputDeviceComboBox);
    inputDeviceComboBox.addListener (this);

    addAndMakeVisible (refreshButton);
    refreshButton.setButtonText ("Refresh Devices");
    refreshButton.addListener (this);

    addAndMakeVisible (selectFileButton);
    selectFileButton.setButtonText ("Select SysEx File");
    selectFileButton.addListener (this);

    addAndMakeVisible (sendButton);
    sendButton.setButtonText ("Send SysEx (100ms intervals)");
    sendButton.addListener (this);
    sendButton.setEnabled (false);

    addAndMakeVisible (connectButton);
    connectButton.setButtonText ("Connect");
    connectButton.addListener (this);

    addAndMakeVisible (disconnectButton);
    disconnectButton.setButtonText ("Disconnect");
    disconnectButton.addListener (this);
    disconnectButton.setEnabled (false);

    addAndMakeVisible (statusLabel);
    statusLabel.setText ("Status: Disconnected", juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, black);

    addAndMakeVisible (fileLabel);
    fileLabel.setText ("No file selected", juce::dontSendNotification);
    fileLabel.setColour (juce::Label::textColourId, black);

    addAndMakeVisible (logTextEditor);
    logTextEditor.setMultiLine (true);
    logTextEditor.setReadOnly (true);
    logTextEditor.setCaretVisible (false);
    logTextEditor.setScrollbarsShown (true);
    logTextEditor.setColour (juce::TextEditor::backgroundColourId, lightGrey);
    logTextEditor.setColour (juce::TextEditor::textColourId, black);

    refreshMidiDevices();

   #if JUCE_MAJOR_VERSION >= 8
    // JUCE 8 reads the system's ports on the message thread after the first request, so a
    // component built before that has empty lists. They are filled once more, silently, when the
    // framework's list first changes: its first reading, or, where that found no port at all, the
    // first device plugged in.
    if (listedOutputDevices.isEmpty() && listedInputDevices.isEmpty())
        firstPortReading = juce::MidiDeviceListConnection::make ([this, pending = true]() mutable
        {
            if (std::exchange (pending, false))
                takeFirstPortReading();
        });
   #endif

    startTimer (tickMilliseconds);

    sysExTimer = std::make_unique<SysExTimer> (this);
}

MainComponent::~MainComponent()
{
    stopTimer();

    if (sysExTimer != nullptr)
        sysExTimer->stopTimer();

    if (midiOutput != nullptr)
        midiOutput->stopBackgroundThread();

    if (midiInput != nullptr)
        midiInput->stop();
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xffffffff));
    g.setColour (black);
    g.setFont (16.0f);
    g.drawText (titleText, getLocalBounds().removeFromTop (40), juce::Justification::centred, true);
}

void MainComponent::resized()
{
    auto area = getLocalBounds().reduced (20);

    area.removeFromTop (40); // the title

    auto deviceArea = area.removeFromTop (120);
    auto left = deviceArea.removeFromLeft (deviceArea.getWidth() / 2);
    auto right = deviceArea;

    left.removeFromTop (20);
    left.removeFromTop (5);
    outputDeviceComboBox.setBounds (left.removeFromTop (25));
    left.removeFromTop (5);
    refreshButton.setBounds (left.removeFromTop (30));

    right.removeFromTop (20);
    right.removeFromTop (5);
    inputDeviceComboBox.setBounds (right.removeFromTop (25));

    auto connectionRow = area.removeFromTop (40);
    connectButton.setBounds (connectionRow.removeFromLeft (100));
    connectionRow.removeFromLeft (10);
    disconnectButton.setBounds (connectionRow.removeFromLeft (100));

    area.removeFromTop (10);

    auto fileRow = area.removeFromTop (60);
    selectFileButton.setBounds (fileRow.removeFromLeft (150));
    fileRow.removeFromLeft (10);
    sendButton.setBounds (fileRow.removeFromLeft (150));

    area.removeFromTop (10);

    auto labelBand = area.removeFromTop (40);
    statusLabel.setBounds (labelBand.removeFromTop (20));
    labelBand.removeFromTop (5);
    fileLabel.setBounds (labelBand.removeFromTop (20));

    area.removeFromTop (10);

    logTextEditor.setBounds (area);
}

//==============================================================================
void MainComponent::buttonClicked (juce::Button* button)
{
    const OperationScope operation (*this);

    if (button == &refreshButton)
    {
        refreshMidiDevices();
        logMessage ("MIDI device list refreshed");
    }
    else if (button == &selectFileButton)
    {
        selectSysExFile();
    }
    else if (button == &sendButton)
    {
        startSendingSysEx();
    }
    else if (button == &connectButton)
    {
        connectToMidiDevice();
    }
    else if (button == &disconnectButton)
    {
        disconnectFromMidiDevice();
    }
}

//==============================================================================
juce::String MainComponent::formatTimeStamp (juce::Time time)
{
    return time.toString (false, true, false, true);
}

void MainComponent::logMessage (const juce::String& text)
{
    appendToLog (formatTimeStamp (juce::Time::getCurrentTime()) + " - " + text + "\n");
}

void MainComponent::appendPlainLine (const juce::String& text)
{
    appendToLog (text + "\n");
}

void MainComponent::logReport (const juce::String& text)
{
    appendToLog (formatTimeStamp (juce::Time::getCurrentTime()) + " - " + text + "\n" + text + "\n");
}

void MainComponent::appendToLog (const juce::String& lines)
{
    // Every insert lays out the pane's whole text, so its cost grows with the log: one insert
    // per write, however many lines it carries, and never one per incoming message.
    juce::StringArray incoming;

    {
        const juce::ScopedLock lock (pendingLinesLock);

        if (linesWaitingForOperation < 0 || linesWaitingForOperation >= pendingLines.size())
        {
            incoming.swapWith (pendingLines);
        }
        else
        {
            // A reply to what this operation did (the pedal answering the message just sent)
            // comes after the operation's own report.
            for (int i = 0; i < linesWaitingForOperation; ++i)
                incoming.add (std::move (pendingLines.getReference (i)));

            pendingLines.removeRange (0, linesWaitingForOperation);
        }

        if (linesWaitingForOperation > 0)
            linesWaitingForOperation = 0;
    }

    auto text = incoming.isEmpty() ? lines : incoming.joinIntoString ("\n") + "\n" + lines;

    if (text.isEmpty())
        return;

    logTextEditor.setCaretPosition (std::numeric_limits<int>::max());
    logTextEditor.insertTextAtCaret (text);
    lastInsertTime = juce::Time::getMillisecondCounterHiRes();
}

MainComponent::OperationScope::OperationScope (MainComponent& ownerToUse)
    : owner (ownerToUse), outerValue (ownerToUse.linesWaitingForOperation)
{
    if (outerValue < 0)
    {
        const juce::ScopedLock lock (owner.pendingLinesLock);
        owner.linesWaitingForOperation = owner.pendingLines.size();
    }
}

MainComponent::OperationScope::~OperationScope()
{
    if (outerValue < 0)
    {
        const juce::ScopedLock lock (owner.pendingLinesLock);
        owner.linesWaitingForOperation = -1;
    }
}

//==============================================================================
void MainComponent::refreshMidiDevices()
{
    fillDeviceLists (juce::sendNotificationAsync);
}

void MainComponent::fillDeviceLists (juce::NotificationType notification)
{
    outputDeviceComboBox.clear (notification);
    inputDeviceComboBox.clear (notification);

    listedOutputDevices = juce::MidiOutput::getAvailableDevices();
    fillDeviceList (outputDeviceComboBox, "Select MIDI Output Device", listedOutputDevices, notification);

    listedInputDevices = juce::MidiInput::getAvailableDevices();
    fillDeviceList (inputDeviceComboBox, "Select MIDI Input Device", listedInputDevices, notification);
}

void MainComponent::takeFirstPortReading()
{
    // The refresh in the constructor has already asked each list for its one change notification,
    // delivered or still on its way, so the window's log opens with its two entries either way.
    // Filling the lists in silence keeps it at two, whichever comes first.
    fillDeviceLists (juce::dontSendNotification);
}

void MainComponent::comboBoxChanged (juce::ComboBox* box)
{
    const OperationScope operation (*this);

    if (box == &outputDeviceComboBox || box == &inputDeviceComboBox)
        logMessage ("Device selection changed");
}

//==============================================================================
void MainComponent::selectSysExFile()
{
    fileChooser = std::make_unique<juce::FileChooser> ("Select SysEx File",
                                                       juce::File::getSpecialLocation (juce::File::userHomeDirectory),
                                                       "*.syx;*.mid",
                                                       true);

    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [this] (const juce::FileChooser& chooser) { loadSysExFile (chooser); });
}

void MainComponent::loadSysExFile (const juce::FileChooser& chooser)
{
    const OperationScope operation (*this);
    loadSysExFile (chooser.getResult());
}

void MainComponent::loadSysExFile (const juce::File& chosenFile)
{
    if (chosenFile == juce::File())
        return; // the dialog was cancelled

    sysExFileName = chosenFile.getFileName();

    if (! readSysExFile (chosenFile))
    {
        logMessage ("Failed to load file");
        fileLabel.setText ("File load failed", juce::dontSendNotification);
        sendButton.setEnabled (false);
        return;
    }

    parseSysExMessages();

    const auto messageCount = juce::String ((juce::uint64) sysExMessages.size());

    fileLabel.setText ("File: " + sysExFileName + " (Size: " + juce::String ((juce::uint64) sysExFileData.getSize())
                           + " bytes, " + messageCount + " messages)",
                       juce::dontSendNotification);
    sendButton.setEnabled (true);
    logReport ("File loaded: " + sysExFileName + " (" + messageCount + " SysEx messages)");
}

bool MainComponent::readSysExFile (const juce::File& file)
{
    if (! file.existsAsFile() || ! isRegularFile (file))
        return false;

    const auto expectedSize = file.getSize();

    // Message positions and lengths are 32-bit; a larger file is refused without being read.
    if (expectedSize > std::numeric_limits<int>::max())
        return false;

    juce::FileInputStream stream (file);

    if (! stream.openedOk())
        return false;

    // One byte more than expected is enough to tell that the file is longer than it said.
    sysExFileData.reset();
    const auto bytesRead = stream.readIntoMemoryBlock (sysExFileData, (ssize_t) expectedSize + 1);

    return (juce::int64) bytesRead == expectedSize;
}

void MainComponent::parseSysExMessages()
{
    sysExMessages.clear();

    forEachSysExMessage (static_cast<const juce::uint8*> (sysExFileData.getData()),
                         sysExFileData.getSize(),
                         [this] (const juce::uint8* message, size_t length)
                         {
                             sysExMessages.emplace_back (message, (int) length, 0.0);
                         });
}

//==============================================================================
void MainComponent::connectToMidiDevice()
{
    const auto* outputDevice = selectedDevice (outputDeviceComboBox, listedOutputDevices);
    const auto* inputDevice = selectedDevice (inputDeviceComboBox, listedInputDevices);

    if (outputDevice != nullptr)
    {
        midiOutput = juce::MidiOutput::openDevice (outputDevice->identifier);

        if (midiOutput != nullptr)
        {
            const auto text = "Connected to MIDI output device: " + outputDevice->name;

            midiOutput->startBackgroundThread();
            isConnected = true;
            connectButton.setEnabled (false);
            disconnectButton.setEnabled (true);
            logReport (text);
        }
        else
        {
            logMessage ("Failed to connect to MIDI output device");
        }
    }

    if (inputDevice != nullptr)
    {
        // The port already open on the chosen device stays: nothing about the connection changes.
        // A second port on the same device would take over mid-stream, and what the old one had
        // received but not yet handed on would go with it, while a message that reached both
        // would be logged twice. (A device unplugged and plugged in again under the same
        // identifier no longer feeds the kept port; Disconnect and Connect, or another input
        // chosen in between, open a fresh one.)
        if (midiInput != nullptr && midiInput->getIdentifier() == inputDevice->identifier)
        {
            logReport ("Connected to MIDI input device: " + inputDevice->name);
            return;
        }

        // The new port is opened and started before the one it replaces is released: on ALSA all
        // ports share one input thread, which stops when the last running port stops and could
        // not be started again at once for the new port.
        auto newInput = juce::MidiInput::openDevice (inputDevice->identifier, this);

        if (newInput != nullptr)
            newInput->start();

        midiInput = std::move (newInput);

        if (midiInput != nullptr)
            logReport ("Connected to MIDI input device: " + inputDevice->name);
        else
            logMessage ("Failed to connect to MIDI input device");
    }
}

void MainComponent::disconnectFromMidiDevice()
{
    if (isSending)
    {
        isSending = false;
        sysExTimer->stopTimer();
        logMessage ("SysEx transmission stopped due to disconnection");
    }

    if (midiOutput != nullptr)
    {
        midiOutput->stopBackgroundThread();
        midiOutput = nullptr;
    }

    if (midiInput != nullptr)
    {
        midiInput->stop();
        midiInput = nullptr;
    }

    isConnected = false;

    connectButton.setEnabled (true);
    disconnectButton.setEnabled (false);

    logReport ("Disconnected from MIDI device");
}

void MainComponent::timerCallback()
{
    if (isConnected && midiOutput != nullptr)
    {
        statusLabel.setText ("Status: Connected", juce::dontSendNotification);
        statusLabel.setColour (juce::Label::textColourId, connectedGreen);
    }
    else
    {
        statusLabel.setText ("Status: Disconnected", juce::dontSendNotification);
        statusLabel.setColour (juce::Label::textColourId, disconnectedRed);
    }

    // Lines from the input thread wait here for at most about two ticks. A tick that comes within
    // a tick of the last insert leaves them to the next write: a transmission writes every tick,
    // and when one insert takes longer than a tick (a very long log), the message loop still gets
    // time to read clicks and keys between inserts.
    if (juce::Time::getMillisecondCounterHiRes() - lastInsertTime >= tickMilliseconds)
        appendToLog ({});
}

//==============================================================================
void MainComponent::startSendingSysEx()
{
    if (midiOutput == nullptr || ! isConnected)
    {
        logMessage ("Error: Not connected to MIDI device");
        return;
    }

    if (sysExMessages.empty())
    {
        logMessage ("Error: No SysEx messages to send");
        return;
    }

    if (isSending)
    {
        logMessage ("Already sending SysEx messages");
        return;
    }

    isSending = true;
    currentMessageIndex = 0;

    logReport ("Starting SysEx transmission (" + juce::String ((juce::uint64) sysExMessages.size()) + " messages)");

    sysExTimer->startTimer (tickMilliseconds);
    sendNextSysExMessage();
}

void MainComponent::sendNextSysExMessage()
{
    if (! isSending || (size_t) currentMessageIndex >= sysExMessages.size())
    {
        isSending = false;
        sysExTimer->stopTimer();
        logReport ("SysEx transmission completed (" + juce::String ((juce::uint64) sysExMessages.size()) + " messages sent)");
        return;
    }

    try
    {
        const auto& message = sysExMessages[(size_t) currentMessageIndex];

        midiOutput->sendMessageNow (message);

        logReport ("Sent SysEx message " + juce::String (currentMessageIndex + 1)
                   + " of " + juce::String ((juce::uint64) sysExMessages.size())
                   + " (" + juce::String (message.getSysExDataSize()) + " bytes)");
    }
    catch (...)
    {
        logReport ("Error sending SysEx message " + juce::String (currentMessageIndex + 1));
        isSending = false;
        sysExTimer->stopTimer();
        return;
    }

    ++currentMessageIndex;
}

//==============================================================================
void MainComponent::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    auto line = describeIncomingMessage (message);

    if (line.isEmpty())
        return;

    // No GUI work and nothing posted here: the log takes the line with its next write.
    const juce::ScopedLock lock (pendingLinesLock);
    pendingLines.add (std::move (line));
}
