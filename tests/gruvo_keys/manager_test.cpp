// The hotkey manager over a scripted key source: ids, the two error texts, and how raw key
// events become one press and one release.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "gruvo_keys/manager.hpp"
#include "support/scripted_key_source.hpp"

namespace gruvo_keys {
namespace {

using namespace std::chrono_literals;
using M = Modifiers;

// For literals known to parse; the result is taken unchecked.
Hotkey hk(const char* text) { return parse_hotkey(text).value(); }

// A side-less modifier is met by either side. A one-sided one needs its own side, and the opposite
// side held as well does no harm, so CMD_LEFT matches left and right together. A modifier the
// hotkey doesn't name must not be held. OPT_RIGHT with SHIFT matches OPT_RIGHT with SHIFT_LEFT:
// the first agrees exactly, the second through its left side.
TEST(ModifiersMatch, Table) {
    struct Case {
        Modifiers registered, current;
        bool match;
    };
    const std::vector<Case> cases = {
        {M::CMD, M::CMD_LEFT, true},
        {M::CMD, M::CMD_RIGHT, true},
        {M::CMD, M::NONE, false},
        {M::CMD_LEFT, M::CMD_LEFT, true},
        {M::CMD_LEFT, M::CMD_LEFT | M::CMD_RIGHT, true},
        {M::CMD_LEFT, M::CMD_RIGHT, false},
        {M::CMD_RIGHT, M::CMD_RIGHT | M::CMD_LEFT, true},
        {M::CMD, M::CMD_LEFT | M::SHIFT_LEFT, false},  // an extra modifier held
        {M::NONE, M::SHIFT_RIGHT, false},
        {M::NONE, M::NONE, true},
        {M::CTRL | M::FN, M::CTRL_LEFT | M::FN, true},
        {M::CTRL, M::CTRL_LEFT | M::FN, false},  // Fn must agree exactly
        {M::CTRL | M::FN, M::CTRL_LEFT, false},
        {M::OPT_RIGHT | M::SHIFT, M::OPT_RIGHT | M::SHIFT_LEFT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.registered) + " vs " + to_string(c.current));
        EXPECT_EQ(modifiers_match(c.registered, c.current), c.match);
    }
}

// The processing rules, one event sequence at a time.
TEST(ProcessKeyEvent, PressAndReleaseRules) {
    // One event and exactly what it must produce; an empty list means that it produces nothing.
    struct Step {
        KeyEvent event;
        std::vector<HotkeyEvent> expected;
    };
    struct Case {
        const char* name;
        std::vector<const char*> hotkeys;
        std::vector<Step> steps;
    };
    // The ids that the loop below hands out to the first and second hotkey of a case.
    const HotkeyId a{0}, b{1};
    const auto P = HotkeyState::Pressed;
    const auto R = HotkeyState::Released;
    // A hotkey that is down isn't pressed again, so three Space events give one press. It ends
    // with whichever comes first, its key going up or its modifiers no longer matching. In the
    // second case Control going up already sends the release, and K going up afterwards adds none.
    // Letting go of the right Cmd changes nothing for cmd_left+space while the left one is still
    // held.
    const std::vector<Case> cases = {
        {"auto-repeat gives one press, the key's release one release",
         {"cmd+space"},
         {{{M::CMD_LEFT, M::CMD_LEFT, true, std::nullopt}, {}},
          {{std::nullopt, M::CMD_LEFT, true, Key::Space}, {{a, P}}},
          {{std::nullopt, M::CMD_LEFT, true, Key::Space}, {}},
          {{std::nullopt, M::CMD_LEFT, true, Key::Space}, {}},
          {{std::nullopt, M::CMD_LEFT, false, Key::Space}, {{a, R}}}}},
        {"the key's release releases after the modifiers went up first",
         {"ctrl+k"},
         {{{std::nullopt, M::CTRL_RIGHT, true, Key::K}, {{a, P}}},
          {{M::CTRL_RIGHT, M::NONE, false, std::nullopt}, {{a, R}}},
          {{std::nullopt, M::NONE, false, Key::K}, {}}}},
        {"a required modifier going up releases",
         {"cmd_left+space"},
         {{{std::nullopt, M::CMD_LEFT | M::CMD_RIGHT, true, Key::Space}, {{a, P}}},
          {{M::CMD_RIGHT, M::CMD_LEFT, false, std::nullopt}, {}},  // still matches
          {{M::CMD_LEFT, M::NONE, false, std::nullopt}, {{a, R}}}}},
        {"another key's release releases nothing",
         {"shift+a"},
         {{{std::nullopt, M::SHIFT_LEFT, true, Key::A}, {{a, P}}},
          {{std::nullopt, M::SHIFT_LEFT, false, Key::B}, {}},
          {{std::nullopt, M::SHIFT_LEFT, false, Key::A}, {{a, R}}}}},
        {"modifier-only: press completes, any modifier release releases",
         {"cmd+shift"},
         {{{M::CMD_LEFT, M::CMD_LEFT, true, std::nullopt}, {}},
          {{M::SHIFT_RIGHT, M::CMD_LEFT | M::SHIFT_RIGHT, true, std::nullopt}, {{a, P}}},
          {{std::nullopt, M::CMD_LEFT | M::SHIFT_RIGHT, false, Key::A}, {}},
          {{M::SHIFT_RIGHT, M::CMD_LEFT, false, std::nullopt}, {{a, R}}}}},
        {"side-less and one-sided both fire on the left, only side-less on the right",
         {"cmd+space", "cmd_left+space"},
         {{{std::nullopt, M::CMD_RIGHT, true, Key::Space}, {{a, P}}},
          {{std::nullopt, M::CMD_RIGHT, false, Key::Space}, {{a, R}}},
          {{std::nullopt, M::CMD_LEFT, true, Key::Space}, {{a, P}, {b, P}}},
          {{std::nullopt, M::CMD_LEFT, false, Key::Space}, {{a, R}, {b, R}}}}},
        {"an extra Shift fires nothing",
         {"ctrl+k"},
         {{{std::nullopt, M::CTRL_LEFT | M::SHIFT_LEFT, true, Key::K}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registrations start afresh for each case, with ids counted from 0 in the order the
        // hotkeys are listed.
        std::map<HotkeyId, Hotkey> registrations;
        std::uint32_t next = 0;
        for (const char* text : c.hotkeys) registrations.emplace(HotkeyId{next++}, hk(text));
        // Remembers which hotkeys are down between the steps of a case. Clearing it at each step
        // would turn auto-repeat into new presses.
        std::set<HotkeyId> pressed;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            // A new list for each step, so that only this event's output is compared. The order
            // counts too: where both hotkeys fire, a comes before b.
            std::vector<HotkeyEvent> out;
            process_key_event(c.steps[i].event, registrations, pressed, out);
            EXPECT_EQ(out, c.steps[i].expected);
        }
    }
}

// Runs a real manager whose key source is a script, so a test can feed in key events without a
// keyboard or a display.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = HotkeyManager::create({script_->factory(), {}});
        ASSERT_TRUE(created.ok());
        manager_ = std::move(created.value());
    }
    std::vector<HotkeyEvent> wait_events(std::size_t count) {
        std::vector<HotkeyEvent> out;
        // Events arrive from the manager's own thread, so they are polled for. After two seconds
        // the list is returned as it is, possibly too short, and the caller's comparison fails. It
        // stops at the requested count, so surplus events have to be looked for separately.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (auto e = manager_->try_recv()) out.push_back(*e);
            else std::this_thread::sleep_for(1ms);
        }
        return out;
    }
    // Declared before the manager and therefore destroyed after it.
    std::shared_ptr<sorvi::testing::KeyScript> script_ = std::make_shared<sorvi::testing::KeyScript>();
    std::unique_ptr<HotkeyManager> manager_;
};

// Since a freed id isn't given out again, an old id that a caller still holds can't remove
// somebody else's hotkey. Here id 1 is freed, and the next registrations get 2 and 3.
TEST_F(ManagerTest, IdsRunUpwardAndAreNeverReused) {
    auto first = manager_->register_hotkey(hk("ctrl+a"));
    auto second = manager_->register_hotkey(hk("ctrl+b"));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value(), HotkeyId{0});
    EXPECT_EQ(second.value(), HotkeyId{1});
    ASSERT_TRUE(manager_->unregister(second.value()).ok());
    // The same hotkey again gets a new id.
    EXPECT_EQ(manager_->register_hotkey(hk("ctrl+b")).value(), HotkeyId{2});
    EXPECT_EQ(manager_->register_hotkey(hk("ctrl+c")).value(), HotkeyId{3});
}

TEST_F(ManagerTest, ErrorTexts) {
    ASSERT_TRUE(manager_->register_hotkey(hk("ctrl+a")).ok());
    ASSERT_TRUE(manager_->register_hotkey(hk("ctrl+b")).ok());
    ASSERT_TRUE(manager_->register_hotkey(hk("cmd+space")).ok());
    // "command" and "cmd" parse to the same hotkey, so this is a duplicate of the third
    // registration. The message shows the printed form, not the text typed, and the id of the
    // holder, 2.
    auto again = manager_->register_hotkey(hk("command+space"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "Hotkey already registered: Cmd+Space (id: HotkeyId(2))");
    // Side-less and one-sided forms are different hotkeys.
    EXPECT_TRUE(manager_->register_hotkey(hk("command_left+space")).ok());
    auto missing = manager_->unregister(HotkeyId{7});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Hotkey with id HotkeyId(7) not found");
}

TEST_F(ManagerTest, BlockingSetFollowsTheRegistrations) {
    auto id = manager_->register_hotkey(hk("ctrl+k"));
    ASSERT_TRUE(id.ok());
    // The set the manager handed to its source. It is checked right after each call without
    // waiting, so it must be up to date by the time register_hotkey and unregister return.
    auto blocking = script_->blocking();
    ASSERT_TRUE(blocking);
    EXPECT_TRUE(blocking->should_block(M::CTRL_RIGHT, Key::K));
    // Blocking follows the same matching rule as firing: with Shift held as well the key is let
    // through.
    EXPECT_FALSE(blocking->should_block(M::CTRL_RIGHT | M::SHIFT_LEFT, Key::K));
    ASSERT_TRUE(manager_->unregister(id.value()).ok());
    EXPECT_FALSE(blocking->should_block(M::CTRL_RIGHT, Key::K));
}

TEST_F(ManagerTest, EventsThroughTheProcessingThread) {
    auto id = manager_->register_hotkey(hk("ctrl+k")).value();
    script_->modifier(M::CTRL_LEFT, M::CTRL_LEFT, true);
    // Three presses without a release play the keyboard's auto-repeat.
    for (int i = 0; i < 3; ++i) script_->key(M::CTRL_LEFT, Key::K, true);
    script_->key(M::CTRL_LEFT, Key::K, false);
    script_->modifier(M::CTRL_LEFT, M::NONE, false);
    EXPECT_EQ(wait_events(2), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
    // wait_events stopped at two events. The pause gives a wrong third one time to arrive, such as
    // a second release when Control goes up.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(manager_->try_recv());
}

TEST_F(ManagerTest, RemovedWhileHeldGetsNoRelease) {
    auto id = manager_->register_hotkey(hk("ctrl+k")).value();
    script_->key(M::CTRL_LEFT, Key::K, true);
    // The press must have come through before the hotkey is removed; otherwise this would test one
    // that was never down.
    ASSERT_EQ(wait_events(1).size(), 1u);
    ASSERT_TRUE(manager_->unregister(id).ok());
    script_->key(M::CTRL_LEFT, Key::K, false);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(manager_->try_recv());
}

// The source must be gone when the manager's destructor returns, not at some later time, as the
// count is read at once.
TEST_F(ManagerTest, DroppingTheManagerEndsItsSource) {
    EXPECT_EQ(script_->alive(), 1);
    manager_.reset();
    EXPECT_EQ(script_->alive(), 0);
}

TEST(HotkeyManager, SourceFailureComesBackUnchanged) {
    auto script = std::make_shared<sorvi::testing::KeyScript>();
    // The source refuses to start, and create() must pass its error on without wrapping it.
    script->fail_with(GruvoKeysError::accessibility_not_granted());
    auto created = HotkeyManager::create({script->factory(), {}});
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message(),
              "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
              "Accessibility");
    // A failed start leaves no source behind.
    EXPECT_EQ(script->alive(), 0);
}

}  // namespace
}  // namespace gruvo_keys
