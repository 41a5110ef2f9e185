#pragma once
// An X server of one test's own (Xvfb), so grabs, focus and the keymap it changes are seen by
// no other test. Started on construction, ended by its process id on destruction.
#include <sys/types.h>

#include <string>
#include <vector>

namespace sorvi::testing {

class XvfbDisplay {
public:
    // Extra arguments go to Xvfb as they are (for example {"-extension", "XTEST"}).
    explicit XvfbDisplay(std::vector<std::string> extra_args = {});
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // False when Xvfb could not be started (no binary, no display number within 10 s).
    bool ok() const { return !name_.empty(); }
    // ":N", for XOpenDisplay.
    const std::string& name() const { return name_; }

private:
    void stop();
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace sorvi::testing
