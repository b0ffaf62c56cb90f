/*
 * Tests MainComponent's layout, painting, first state, status timer and log writing through a
 * MainComponentProbe that reaches its private controls and runs the message loop. Fixture tests
 * each get a fresh component with a probe bound to it. Some checks need the loop run first,
 * because list notifications, timer ticks and clicks arrive only through it. The log tests check
 * timed entries with isTimedEntry, so they hold at any clock time. The start-up tests follow the
 * component through its posted notifications and the late first port reading, in either order.
 */
#include "MainComponentProbe.h"

#include <gtest/gtest.h>

#include <tuple>

namespace
{
    // One expected rectangle, kept as plain ints so a table row can be written inline.
    struct Bounds
    {
        int x, y, w, h;
    };

    // Lets gtest print an expected Bounds in a failure message as "(x, y, w, h)".
    std::ostream& operator<< (std::ostream& out, const Bounds& b)
    {
        return out << "(" << b.x << ", " << b.y << ", " << b.w << ", " << b.h << ")";
    }

    // Compares field by field with a JUCE rectangle, so a table row can be checked against
    // getBounds() directly.
    bool operator== (const Bounds& a, const juce::Rectangle<int>& b)
    {
        return a.x == b.getX() && a.y == b.getY() && a.w == b.getWidth() && a.h == b.getHeight();
    }

    // One window size and the bounds that every control must have at that size.
    struct LayoutCase
    {
        int width, height;
        Bounds output, refresh, input, connect, disconnect, selectFile, send, status, file, log;
    };

    // With a 20-pixel margin, 600 wide leaves 560 inside, split 280 and 280, so the input list
    // starts at x = 300. The log ends 20 above the bottom: 500 - 20 - 350 = 130. At 400 x 300 the
    // usable bottom is 280, so the file and send buttons shrink to 280 - 230 = 50 and everything
    // below gets height 0. At width 30 the inside width -10 is held at 0, and at height 30 every
    // row is pinned to y = 20 with height 0.
    const LayoutCase layoutCases[] = {
        { 600, 500, { 20, 85, 280, 25 }, { 20, 115, 280, 30 }, { 300, 85, 280, 25 }, { 20, 180, 100, 40 }, { 130, 180, 100, 40 },
          { 20, 230, 150, 60 }, { 180, 230, 150, 60 }, { 20, 300, 560, 20 }, { 20, 325, 560, 15 }, { 20, 350, 560, 130 } },
        { 800, 600, { 20, 85, 380, 25 }, { 20, 115, 380, 30 }, { 400, 85, 380, 25 }, { 20, 180, 100, 40 }, { 130, 180, 100, 40 },
          { 20, 230, 150, 60 }, { 180, 230, 150, 60 }, { 20, 300, 760, 20 }, { 20, 325, 760, 15 }, { 20, 350, 760, 230 } },
        { 400, 300, { 20, 85, 180, 25 }, { 20, 115, 180, 30 }, { 200, 85, 180, 25 }, { 20, 180, 100, 40 }, { 130, 180, 100, 40 },
          { 20, 230, 150, 50 }, { 180, 230, 150, 50 }, { 20, 280, 360, 0 }, { 20, 280, 360, 0 }, { 20, 280, 360, 0 } },
        // The log appears only from a height of 371 up.
        { 600, 370, { 20, 85, 280, 25 }, { 20, 115, 280, 30 }, { 300, 85, 280, 25 }, { 20, 180, 100, 40 }, { 130, 180, 100, 40 },
          { 20, 230, 150, 60 }, { 180, 230, 150, 60 }, { 20, 300, 560, 20 }, { 20, 325, 560, 15 }, { 20, 350, 560, 0 } },
        { 600, 371, { 20, 85, 280, 25 }, { 20, 115, 280, 30 }, { 300, 85, 280, 25 }, { 20, 180, 100, 40 }, { 130, 180, 100, 40 },
          { 20, 230, 150, 60 }, { 180, 230, 150, 60 }, { 20, 300, 560, 20 }, { 20, 325, 560, 15 }, { 20, 350, 560, 1 } },
        // An odd inner width gives the right-hand list the extra pixel.
        { 601, 500, { 20, 85, 280, 25 }, { 20, 115, 280, 30 }, { 300, 85, 281, 25 }, { 20, 180, 100, 40 }, { 130, 180, 100, 40 },
          { 20, 230, 150, 60 }, { 180, 230, 150, 60 }, { 20, 300, 561, 20 }, { 20, 325, 561, 15 }, { 20, 350, 561, 130 } },
        // Below the window's limits the rule still holds.
        { 30, 500, { 20, 85, 0, 25 }, { 20, 115, 0, 30 }, { 20, 85, 0, 25 }, { 20, 180, 0, 40 }, { 20, 180, 0, 40 },
          { 20, 230, 0, 60 }, { 20, 230, 0, 60 }, { 20, 300, 0, 20 }, { 20, 325, 0, 15 }, { 20, 350, 0, 130 } },
        { 600, 30, { 20, 20, 280, 0 }, { 20, 20, 280, 0 }, { 300, 20, 280, 0 }, { 20, 20, 100, 0 }, { 130, 20, 100, 0 },
          { 20, 20, 150, 0 }, { 180, 20, 150, 0 }, { 20, 20, 560, 0 }, { 20, 20, 560, 0 }, { 20, 20, 560, 0 } },
    };

    // component is declared before probe, so it exists when the probe binds its reference to it.
    class MainComponentTest : public ::testing::Test
    {
    protected:
        // Each test gets a new component, so no log lines or list notifications carry over from
        // another test.
        std::unique_ptr<MainComponent> component = std::make_unique<MainComponent>();
        MainComponentProbe probe { *component };
    };
}

//==============================================================================
TEST_F (MainComponentTest, LayoutPlacesEveryControlAtEverySize)
{
    for (const auto& c : layoutCases)
    {
        // Tags any failure inside this iteration with the window size it came from.
        SCOPED_TRACE (juce::String (c.width) + " x " + juce::String (c.height));
        // Resizing the component runs its layout, and the bounds are read right after.
        component->setSize (c.width, c.height);

        // Pairs each expected rectangle with its control, so one loop checks all ten and can name
        // the one that failed.
        const std::pair<Bounds, juce::Component*> placements[] = {
            { c.output, &probe.outputList() },          { c.refresh, &probe.refreshButton() },
            { c.input, &probe.inputList() },            { c.connect, &probe.connectButton() },
            { c.disconnect, &probe.disconnectButton() }, { c.selectFile, &probe.selectFileButton() },
            { c.send, &probe.sendButton() },            { c.status, &probe.statusLabel() },
            { c.file, &probe.fileLabel() },             { c.log, &probe.log() },
        };

        // A failure prints the control's name with the expected and actual bounds.
        for (const auto& [expected, control] : placements)
            EXPECT_TRUE (expected == control->getBounds())
                << control->getName() << " expected " << expected << " got " << control->getBounds().toString();
    }
}

TEST_F (MainComponentTest, PaintsTheTitleInBlackOverWhite)
{
    // The test never sets a size, so the sample points below rely on the component being 600 by
    // 500 once constructed.
    const auto image = component->createComponentSnapshot (component->getLocalBounds(), false);

    // White behind and between the controls.
    for (auto [x, y] : { std::pair { 0, 0 }, { 599, 0 }, { 5, 250 }, { 590, 200 }, { 400, 200 }, { 0, 499 } })
        EXPECT_EQ (image.getPixelAt (x, y).getARGB(), 0xffffffffu) << x << ", " << y;

    // The title: dark pixels centred in the top 40 pixels, none outside it.
    auto darkPixels = juce::Rectangle<int>();

    // Scans 80 rows although the title must end above row 40. The controls start at y = 85, so any
    // dark pixel in rows 40 to 79 is stray painting and fails the bottom check. A pixel counts as
    // dark below brightness 0.5, and the first one seeds the box that later pixels widen.
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 600; ++x)
            if (image.getPixelAt (x, y).getBrightness() < 0.5f)
                darkPixels = darkPixels.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1)
                                                  : darkPixels.getUnion ({ x, y, 1, 1 });

    // Stops here if no title was found, because the checks on an empty box would mean nothing.
    ASSERT_FALSE (darkPixels.isEmpty());
    EXPECT_LT (darkPixels.getBottom(), 40);
    // 300 is half of the 600-pixel width, and 20 is half of the 40-pixel title strip.
    EXPECT_NEAR (darkPixels.getCentreX(), 300, 3);
    EXPECT_NEAR (darkPixels.getCentreY(), 20, 3);
    EXPECT_GT (darkPixels.getWidth(), 120);  // the whole name, not an ellipsis
    EXPECT_LE (darkPixels.getHeight(), 16);
}

//==============================================================================
TEST_F (MainComponentTest, ConstructionLeavesTheControlsInTheirFirstState)
{
    // Holds a reference, so the checks read the component's own buttons and not copies.
    struct ButtonState
    {
        juce::TextButton& button;
        const char* text;
        bool enabled;
    };

    // Send and Disconnect start disabled, since there is nothing to send and nothing to disconnect
    // yet.
    for (const auto& [button, text, enabled] : { ButtonState { probe.refreshButton(), "Refresh Devices", true },
                                                 ButtonState { probe.selectFileButton(), "Select SysEx File", true },
                                                 ButtonState { probe.sendButton(), "Send SysEx (100ms intervals)", false },
                                                 ButtonState { probe.connectButton(), "Connect", true },
                                                 ButtonState { probe.disconnectButton(), "Disconnect", false } })
    {
        EXPECT_EQ (button.getButtonText(), text);
        EXPECT_EQ (button.isEnabled(), enabled) << text;
        EXPECT_TRUE (button.isVisible()) << text;
        // Each button must be a direct child of the component.
        EXPECT_EQ (button.getParentComponent(), component.get()) << text;
    }

    EXPECT_EQ (probe.fileLabel().getText(), "No file selected");
    EXPECT_EQ (probe.fileLabel().findColour (juce::Label::textColourId).getARGB(), 0xff000000u);

    auto& log = probe.log();
    EXPECT_TRUE (log.isMultiLine());
    EXPECT_TRUE (log.isReadOnly());
    EXPECT_FALSE (log.isCaretVisible());
    EXPECT_TRUE (log.getText().isEmpty());
    EXPECT_EQ (log.findColour (juce::TextEditor::backgroundColourId).getARGB(), 0xffd3d3d3u);
    EXPECT_EQ (log.findColour (juce::TextEditor::textColourId).getARGB(), 0xff000000u);

    // Each list holds its placeholder, selected, then the devices that the system lists, an
    // item's id being its device's position plus one: whatever devices this machine has.
    const std::tuple<juce::ComboBox*, const char*, juce::Array<juce::MidiDeviceInfo>> lists[] = {
        { &probe.outputList(), "Select MIDI Output Device", juce::MidiOutput::getAvailableDevices() },
        { &probe.inputList(), "Select MIDI Input Device", juce::MidiInput::getAvailableDevices() },
    };

    // The expected items come from the system's current device lists, so the test holds on any
    // machine.
    for (const auto& [list, placeholder, devices] : lists)
    {
        SCOPED_TRACE (placeholder);
        // Asserted so that the item indexes used below stay in range.
        ASSERT_EQ (list->getNumItems(), devices.size() + 1);
        EXPECT_EQ (list->getItemId (0), -1);
        EXPECT_EQ (list->getItemText (0), placeholder);
        EXPECT_EQ (list->getSelectedId(), -1);
        EXPECT_EQ (list->getText(), placeholder);
        // The placeholder shows because it is a real item that is selected (id -1), not because of
        // the empty-selection text.
        EXPECT_TRUE (list->getTextWhenNothingSelected().isEmpty());

        for (int position = 0; position < devices.size(); ++position)
        {
            EXPECT_EQ (list->getItemId (position + 1), position + 1);
            EXPECT_EQ (list->getItemText (position + 1), devices[position].name);
        }
    }
}

// The label starts black and turns red on the first tick, and its text does not change.
TEST_F (MainComponentTest, StatusIsBlackUntilTheFirstTickThenRedOnEveryTick)
{
    // The status timer runs from construction on, every 100 ms.
    EXPECT_TRUE (probe.statusTimerRunning());
    EXPECT_EQ (probe.statusTimerInterval(), 100);

    EXPECT_EQ (probe.statusLabel().getText(), "Status: Disconnected");
    EXPECT_EQ (probe.statusColour().getARGB(), 0xff000000u);

    // Waits up to the default 60 s for the first tick to turn the label red.
    ASSERT_TRUE (MainComponentProbe::pumpUntil ([&] { return probe.statusColour().getARGB() == 0xffff0000u; }));
    EXPECT_EQ (probe.statusLabel().getText(), "Status: Disconnected");

    // Later ticks keep it so.
    MainComponentProbe::pump (300);
    EXPECT_EQ (probe.statusLabel().getText(), "Status: Disconnected");
    EXPECT_EQ (probe.statusColour().getARGB(), 0xffff0000u);
    EXPECT_EQ (probe.statusTimerInterval(), 100);
}

//==============================================================================
TEST (LogTimeStamp, HourWithoutLeadingZeroAndTwoDigitMinutes)
{
    // Each case pairs an hour and minute with its stamp: 9 and 5 give "9:05", with no leading zero
    // on the hour.
    const std::pair<std::pair<int, int>, const char*> cases[] = {
        { { 9, 5 }, "9:05" }, { { 0, 7 }, "0:07" }, { { 10, 0 }, "10:00" }, { { 23, 59 }, "23:59" },
        { { 0, 0 }, "0:00" }, { { 14, 30 }, "14:30" },
    };

    // The 42 seconds must not appear in the stamp. Local time is used, so the stamp shows the
    // hours and minutes as given.
    for (const auto& [time, expected] : cases)
        EXPECT_EQ (MainComponent::formatTimeStamp (juce::Time (2026, 11, 16, time.first, time.second, 42, 0, true)), expected);
}

TEST_F (MainComponentTest, TimedEntriesAndPlainLinesAreAppendedAtTheEnd)
{
    // An empty text still gives a stamped line ending in " - ".
    probe.logMessage ("");
    // The embedded line feed splits this write into two log lines.
    probe.logMessage ("first\nsecond");
    probe.appendPlainLine ("plain");

    const auto lines = probe.logLines();
    ASSERT_EQ (lines.size(), 4);
    EXPECT_TRUE (isTimedEntry (lines[0], "")) << lines[0];
    EXPECT_TRUE (lines[0].endsWith (" - ")); // the space after the hyphen stays
    EXPECT_TRUE (isTimedEntry (lines[1], "first")) << lines[1];
    EXPECT_EQ (lines[2], "second"); // only the first line of the text carries the stamp
    EXPECT_EQ (lines[3], "plain");
    // Every write ends with a line feed, and logLines drops the empty line after it.
    EXPECT_TRUE (probe.log().getText().endsWith ("plain\n"));
    EXPECT_FALSE (probe.log().getText().containsChar ('\r'));
}

TEST_F (MainComponentTest, AWriteDeselectsTheUsersSelectionWithoutReplacingIt)
{
    probe.appendPlainLine ("one");
    probe.appendPlainLine ("two");
    // Selects characters 0 to 3, which is exactly "one".
    probe.log().setHighlightedRegion ({ 0, 3 });
    ASSERT_EQ (probe.log().getHighlightedText(), "one");

    probe.logMessage ("three");

    EXPECT_TRUE (probe.log().getHighlightedText().isEmpty());
    const auto lines = probe.logLines();
    ASSERT_EQ (lines.size(), 3);
    EXPECT_EQ (lines[0], "one");
    EXPECT_EQ (lines[1], "two");
    // The new entry goes at the end even though the selection was at the start.
    EXPECT_TRUE (isTimedEntry (lines[2], "three"));
}

//==============================================================================
TEST_F (MainComponentTest, StartUpLogsTwoSelectionChangesOnceTheLoopRuns)
{
    EXPECT_TRUE (probe.log().getText().isEmpty()); // construction itself logs nothing

    // Construction only posts the lists' change notices, and this runs them.
    MainComponentProbe::pumpPosted(); // the lists' notifications were posted during construction

    const auto lines = probe.logLines();
    ASSERT_EQ (lines.size(), 2);
    EXPECT_TRUE (isTimedEntry (lines[0], "Device selection changed")) << lines[0];
    EXPECT_TRUE (isTimedEntry (lines[1], "Device selection changed")) << lines[1];
}

// JUCE 8 reads the system's ports only after the component was built and the lists are filled
// again then, before or after their start-up notifications have been delivered.
TEST (StartUpLog, TheFirstPortReadingAddsNoEntryWhicheverArrivesFirst)
{
    // Runs the same start-up twice, once with the notices delivered before the port reading and
    // once after it.
    for (const bool notificationsFirst : { true, false })
    {
        SCOPED_TRACE (notificationsFirst ? "notifications delivered first" : "reading first");

        // A new component each time, so the posted notices from the first pass cannot leak into
        // the second.
        MainComponent component;
        const MainComponentProbe probe { component };

        if (notificationsFirst)
            MainComponentProbe::pumpPosted();

        // The second fill of the lists must add no log line of its own, whichever order it comes
        // in.
        probe.firstPortReadingArrives();
        MainComponentProbe::pumpPosted();

        auto lines = probe.logLines();
        // On failure, prints the whole log to show what was added.
        ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
        EXPECT_TRUE (isTimedEntry (lines[0], "Device selection changed")) << lines[0];
        EXPECT_TRUE (isTimedEntry (lines[1], "Device selection changed")) << lines[1];

        // Filling the lists again keeps the placeholder first and selected.
        for (auto* list : { &probe.outputList(), &probe.inputList() })
        {
            EXPECT_EQ (list->getItemId (0), -1);
            EXPECT_EQ (list->getSelectedId(), -1);
        }

        EXPECT_EQ (probe.outputList().getNumItems(), juce::MidiOutput::getAvailableDevices().size() + 1);
        EXPECT_EQ (probe.inputList().getNumItems(), juce::MidiInput::getAvailableDevices().size() + 1);

        // A refresh after it still gives its own line and two entries.
        MainComponentProbe::click (probe.refreshButton());
        MainComponentProbe::pumpPosted();
        lines = probe.logLines();
        // The 2 start-up entries, plus 1 for the refresh and 2 for the selection changes.
        ASSERT_EQ (lines.size(), 5) << lines.joinIntoString ("\n");
        EXPECT_TRUE (isTimedEntry (lines[2], "MIDI device list refreshed")) << lines[2];
        EXPECT_TRUE (isTimedEntry (lines[3], "Device selection changed")) << lines[3];
        EXPECT_TRUE (isTimedEntry (lines[4], "Device selection changed")) << lines[4];
    }
}

TEST_F (MainComponentTest, RefreshLogsItselfThenTheTwoSelectionChanges)
{
    // Runs the start-up notices first, so that clearing the log leaves only the refresh's lines to
    // count.
    MainComponentProbe::pumpPosted();
    probe.log().clear();

    MainComponentProbe::click (probe.refreshButton());
    MainComponentProbe::pumpPosted();

    const auto lines = probe.logLines();
    ASSERT_EQ (lines.size(), 3);
    EXPECT_TRUE (isTimedEntry (lines[0], "MIDI device list refreshed")) << lines[0];
    EXPECT_TRUE (isTimedEntry (lines[1], "Device selection changed")) << lines[1];
    EXPECT_TRUE (isTimedEntry (lines[2], "Device selection changed")) << lines[2];
    // The refresh leaves both lists back on their placeholders.
    EXPECT_EQ (probe.outputList().getSelectedId(), -1);
    EXPECT_EQ (probe.inputList().getSelectedId(), -1);
}
