// Presses keys as a person's keyboard does, for the end-to-end scripts (the program's hotkeys
// ignore the XTest devices that xdotool types through; see tests/support/x11/physical_input.hpp).
//
//   physical_keys keydown COMBO...           each "a+b+c": presses a, b, c
//   physical_keys keyup COMBO...             each "a+b+c": releases c, b, a
//   physical_keys key [--delay MS] COMBO...  each "a+b+c": presses a, b, c, then releases c, b, a
//
// NAME is a keysym name ("Super_R", "space", "d") or one of ctrl, alt, shift, super (the left
// keys). --delay waits between every two key events (default 12 ms). The display is $DISPLAY.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#undef Status

#include "support/x11/physical_input.hpp"

namespace {

KeySym keysym_of(const std::string& name) {
    if (name == "ctrl" || name == "control") return XStringToKeysym("Control_L");
    if (name == "alt") return XStringToKeysym("Alt_L");
    if (name == "shift") return XStringToKeysym("Shift_L");
    if (name == "super") return XStringToKeysym("Super_L");
    return XStringToKeysym(name.c_str());
}

std::vector<std::string> split(const std::string& combo) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto plus = combo.find('+', start);
        out.push_back(combo.substr(start, plus == std::string::npos ? plus : plus - start));
        if (plus == std::string::npos) return out;
        start = plus + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: physical_keys keydown|keyup|key [--delay MS] COMBO...\n", stderr);
        return 2;
    }
    const std::string command = argv[1];
    int first = 2;
    auto delay = std::chrono::milliseconds(12);
    if (command == "key" && std::string(argv[first]) == "--delay" && argc > first + 2) {
        delay = std::chrono::milliseconds(std::atoi(argv[first + 1]));
        first += 2;
    }
    sorvi::testing::PhysicalInput input(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    if (!input.ok()) {
        std::fprintf(stderr, "physical_keys: %s\n", input.error().c_str());
        return 1;
    }
    bool started = false;
    auto send = [&](const std::string& name, bool down) {
        const KeySym sym = keysym_of(name);
        if (sym == NoSymbol) {
            std::fprintf(stderr, "physical_keys: unknown key '%s'\n", name.c_str());
            std::exit(1);
        }
        if (started) std::this_thread::sleep_for(delay);
        started = true;
        if (!input.key(sym, down)) {
            std::fprintf(stderr, "physical_keys: no key gives '%s'\n", name.c_str());
            std::exit(1);
        }
    };
    for (int i = first; i < argc; ++i) {
        const auto keys = split(argv[i]);
        if (command == "keydown") {
            for (const auto& k : keys) send(k, true);
        } else if (command == "keyup") {
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) send(*it, false);
        } else if (command == "key") {
            for (const auto& k : keys) send(k, true);
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) send(*it, false);
        } else {
            std::fprintf(stderr, "physical_keys: unknown command '%s'\n", command.c_str());
            return 2;
        }
    }
    return 0;
}
