#include <gtest/gtest.h>

#include "ui/main_screen.h"

namespace kolok::ui {
namespace {

// Every Video setting at 0: the colour column on a colour display, the monochrome column on a
// monochrome one; the queue and monitor colours follow the Action and PopUp backgrounds.
TEST(Palette, DefaultsOfBothColumns) {
    struct Row {
        Role role;
        int colour, mono; // attribute bytes
    };
    const Row rows[] = {
        {Role::Status, 0x70, 0x70},        {Role::StatusLampOn, 0x74, 0x07},
        {Role::StatusLampOff, 0x70, 0x70}, {Role::Border, 0x1F, 0x07},
        {Role::Action, 0x1B, 0x07},        {Role::ActionBold, 0x1F, 0x0F},
        {Role::Abort, 0x5E, 0x70},         {Role::PopUp, 0x3F, 0x70},
        {Role::PopUpItem, 0x17, 0x07},     {Role::PopUpBold, 0x1E, 0x0F},
        {Role::Terminal, 0x07, 0x07},      {Role::Help, 0x1B, 0x70},
        {Role::HelpBold, 0x1F, 0x70},      {Role::QueueCrash, 0x1E, 0x0E},
        {Role::QueueNormal, 0x1F, 0x0F},   {Role::QueueHold, 0x17, 0x07},
        {Role::QueuePtr, 0x15, 0x0F},      {Role::ModemTo, 0x3E, 0x0F},
        {Role::ModemCtl, 0x3C, 0x70},
    };
    const std::array<std::uint8_t, 19> zero{};
    const Palette colour = makePalette(zero, true), mono = makePalette(zero, false);
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.role));
        EXPECT_EQ(colour[r.role].attr(), r.colour);
        EXPECT_EQ(mono[r.role].attr(), r.mono);
    }
}

TEST(Palette, SettingsOverrideAndCarryTheirBackgroundToTheQueue) {
    std::array<std::uint8_t, 19> s{};
    s[static_cast<std::size_t>(Role::Action)] = 0x1E; // yellow on blue -> background 1
    s[static_cast<std::size_t>(Role::PopUp)] = 0x4F;  // white on red -> background 4
    const Palette p = makePalette(s, true);
    EXPECT_EQ(p[Role::Action].attr(), 0x1E);
    EXPECT_EQ(p[Role::QueueCrash].attr(), 0x1E);
    EXPECT_EQ(p[Role::QueueHold].attr(), 0x17);
    EXPECT_EQ(p[Role::ModemTo].attr(), 0x4E);
    EXPECT_EQ(p[Role::ModemCtl].attr(), 0x4C);
}

// VideoMode numbers of the monochrome and black-and-white modes, and the terminal's own answer
// when no mode is set.
TEST(Palette, ColourDisplayByVideoMode) {
    const struct {
        int mode;
        bool terminal, colour;
    } rows[] = {{0, true, true},  {0, false, false}, {3, false, true},  {64, false, true},
                {7, true, false}, {2, true, false},  {28, true, false}, {37, true, false},
                {16, true, true}, {19, true, true}};
    for (const auto& r : rows)
        EXPECT_EQ(colourDisplay(r.mode, r.terminal), r.colour) << r.mode;
}

} // namespace
} // namespace kolok::ui
