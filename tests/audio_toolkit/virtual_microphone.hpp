#pragma once
// A private virtual microphone on the test environment's sound server: a null sink to play
// into and a capture device fed by its monitor. Each test gets its own, so tests that run at
// the same time never hear each other; it is removed when the object goes (or earlier, to
// simulate an unplugged microphone).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace sorvi::testing {

inline std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class VirtualMicrophone {
public:
    // `label` makes the names readable; the process id and a counter make them unique.
    explicit VirtualMicrophone(const std::string& label, unsigned rate = 48000) {
        static std::atomic<int> counter{0};
        const std::string tag = label + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        feed_ = "sorvi_feed_" + tag;
        source_ = "sorvi_mic_" + tag;
        description_ = "Sorvi_Test_Mic_" + tag;
        sink_module_ = run_command("pactl load-module module-null-sink sink_name=" + feed_ + " rate=" +
                                   std::to_string(rate) + " sink_properties=device.description=Feed_" + tag);
        source_module_ = run_command("pactl load-module module-remap-source source_name=" + source_ + " master=" +
                                     feed_ + ".monitor source_properties=device.description=" + description_);
    }
    ~VirtualMicrophone() { unplug(); }
    VirtualMicrophone(const VirtualMicrophone&) = delete;
    VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

    bool ok() const { return !sink_module_.empty() && !source_module_.empty(); }
    const std::string& feed_sink() const { return feed_; }
    const std::string& source() const { return source_; }
    const std::string& description() const { return description_; }

    void unplug() {
        if (!source_module_.empty()) run_command("pactl unload-module " + source_module_);
        if (!sink_module_.empty()) run_command("pactl unload-module " + sink_module_);
        source_module_.clear();
        sink_module_.clear();
    }

private:
    std::string feed_, source_, description_, sink_module_, source_module_;
};

}  // namespace sorvi::testing
