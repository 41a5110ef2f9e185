#pragma once
// Synthetic keyboard input into whatever application has the focus, and the pointer position.
// The core sees this interface only; the X11 implementation lives in linux/, and tests use
// RecordingInputSimulation.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace sorvi::platform {

// The keys the program presses by name. Command stands for the paste/copy modifier (Control on
// this desktop), Meta for the submit modifier (Super); V is the key that pastes.
enum class SimKey { Command, Control, Shift, Meta, Return, Insert, V };
enum class KeyDirection { Press, Release, Click };

struct CursorPosition {
    int x = 0;
    int y = 0;
    bool operator==(const CursorPosition&) const = default;
};

// A key the user holds down, as the keyboard reports it.
struct HeldKey {
    unsigned code = 0;      // the platform's key code
    std::string name;       // for the log ("Control_L")
    bool modifier = false;  // it changes what our keys mean (Shift, Control, Alt, Super, AltGr)
    bool operator==(const HeldKey&) const = default;
};

class InputSimulation {
public:
    virtual ~InputSimulation() = default;
    // Posts one key event (a click is a press then a release).
    virtual Status key(SimKey key, KeyDirection direction) = 0;
    // Types the text as keyboard input: every character arrives, whatever its script.
    virtual Status text(std::string_view text) = 0;
    // The pointer's position on the screen, in pixels.
    virtual Result<CursorPosition> cursor_position() = 0;
    // The keys down right now on the user's keyboards (physically, whatever we sent since).
    virtual Result<std::vector<HeldKey>> held_keys() = 0;
    // Lets a held key go, or presses it again, as though the user had.
    virtual Status held_key(const HeldKey& key, KeyDirection direction) = 0;
};

// How the platform makes its input-simulation instance; registered as managed state at start-up.
struct InputSimulationBackend {
    std::function<Result<std::unique_ptr<InputSimulation>>()> create;
};

// The process's one input-simulation instance behind its lock, registered as managed state by
// the first successful initialisation and absent until then. Every key event, text entry and
// cursor read holds `mutex`.
struct InputSimulationState {
    explicit InputSimulationState(std::unique_ptr<InputSimulation> simulation) : simulation(std::move(simulation)) {}
    std::mutex mutex;
    std::unique_ptr<InputSimulation> simulation;
};

std::string_view sim_key_name(SimKey key);
std::string_view key_direction_name(KeyDirection direction);

}  // namespace sorvi::platform
