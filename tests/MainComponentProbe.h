#pragma once

#include "MainComponent.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

/** The tests' narrow window into a MainComponent: its controls, its state and the steps that
    otherwise only a dialog or a port would trigger. */
struct MainComponentProbe
{
    explicit MainComponentProbe (MainComponent& componentToProbe) : component (componentToProbe) {}

    //==============================================================================
    juce::ComboBox& outputList() const        { return component.outputDeviceComboBox; }
    juce::ComboBox& inputList() const         { return component.inputDeviceComboBox; }
    juce::TextButton& refreshButton() const   { return component.refreshButton; }
    juce::TextButton& selectFileButton() const { return component.selectFileButton; }
    juce::TextButton& sendButton() const      { return component.sendButton; }
    juce::TextButton& connectButton() const   { return component.connectButton; }
    juce::TextButton& disconnectButton() const { return component.disconnectButton; }
    juce::Label& statusLabel() const          { return component.statusLabel; }
    juce::Label& fileLabel() const            { return component.fileLabel; }
    juce::TextEditor& log() const             { return component.logTextEditor; }

    juce::Colour statusColour() const { return statusLabel().findColour (juce::Label::textColourId); }

    //==============================================================================
    bool isConnected() const                  { return component.isConnected; }
    bool isSending() const                    { return component.isSending; }
    int currentMessageIndex() const           { return component.currentMessageIndex; }
    bool hasOutputPort() const                { return component.midiOutput != nullptr; }
    bool hasInputPort() const                 { return component.midiInput != nullptr; }
    bool transmissionTimerRunning() const     { return component.sysExTimer->isTimerRunning(); }
    int transmissionTimerInterval() const     { return component.sysExTimer->getTimerInterval(); }
    bool statusTimerRunning() const           { return component.juce::Timer::isTimerRunning(); }
    int statusTimerInterval() const           { return component.juce::Timer::getTimerInterval(); }
    const std::vector<juce::MidiMessage>& messages() const { return component.sysExMessages; }
    const juce::MemoryBlock& fileData() const { return component.sysExFileData; }
    const juce::String& fileName() const      { return component.sysExFileName; }

    //==============================================================================
    void logMessage (const juce::String& text) const       { component.logMessage (text); }
    void appendPlainLine (const juce::String& text) const  { component.appendPlainLine (text); }
    void logReport (const juce::String& text) const        { component.logReport (text); }

    /** What happens when the framework's first reading of the system's ports arrives after the
        component was built (JUCE 8). */
    void firstPortReadingArrives() const                   { component.takeFirstPortReading(); }

    /** What the chooser's completion does with the file the user picked (an empty File when the
        dialog was cancelled). */
    void loadFile (const juce::File& file) const           { component.loadSysExFile (file); }

    /** A click as the user makes it: delivered through the message loop, ignored when the button
        is disabled. Returns once the click has been handled, however busy the loop is (the queue
        is first in, first out, so a message posted after the click runs after it). */
    static void click (juce::Button& button)
    {
        button.triggerClick();

        const auto handled = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([handled] { *handled = true; });

        const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + 60000.0;

        while (! *handled && juce::Time::getMillisecondCounterHiRes() < giveUpAt)
            pump (5);

        pump (20);
    }

    /** Lines of the log, without the final empty one after the last line feed. */
    juce::StringArray logLines() const
    {
        auto lines = juce::StringArray::fromLines (log().getText());

        if (! lines.isEmpty() && lines[lines.size() - 1].isEmpty())
            lines.remove (lines.size() - 1);

        return lines;
    }

    /** Runs the message loop (timers, asynchronous notifications, posted calls) for a while. */
    static void pump (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    /** Runs the message loop until the condition holds; false when the (generous) time is up. */
    template <typename Condition>
    static bool pumpUntil (Condition&& condition, int timeoutMilliseconds = 60000)
    {
        const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + timeoutMilliseconds;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > giveUpAt)
                return false;

            pump (5);
        }

        return true;
    }

    /** Runs the message loop until everything posted to it so far has been handled (the queue is
        first in, first out). */
    static void pumpPosted()
    {
        const auto handled = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([handled] { *handled = true; });
        pumpUntil ([&] { return handled->load(); });
    }

    MainComponent& component;
};

/** A timed entry as the log shows it, for a line whose stamp is not checked: "H:MM - text". */
inline bool isTimedEntry (const juce::String& line, const juce::String& text)
{
    const auto separator = line.indexOf (" - ");

    if (separator < 4 || separator > 5 || line.substring (separator + 3) != text)
        return false;

    const auto stamp = line.substring (0, separator);
    return stamp.matchesWildcard ("*:??", false) && stamp.removeCharacters (":").containsOnly ("0123456789");
}
