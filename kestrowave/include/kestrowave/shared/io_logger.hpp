#pragma once
// A category logger for the engine's audio and model modules: one line per call, written through
// the program's logging facade under the target "kestrowave::<category>".
#include <string>
#include <string_view>

namespace kestrowave {

class IoLogger {
public:
    explicit IoLogger(std::string category);

    const std::string& category() const { return category_; }
    const std::string& target() const { return target_; }

    void debug(std::string_view message) const;
    void info(std::string_view message) const;
    void warning(std::string_view message) const;
    void error(std::string_view message) const;

private:
    std::string category_;
    std::string target_;
};

// A rate the way the engine's lines print it: the shortest text that reads back exactly, a whole
// number keeping one decimal zero ("44100.0", "22050.5").
std::string format_rate(double rate);

// `text` with the password of any "user:password@" part replaced, so addresses can be logged.
std::string redact_credentials(std::string_view text);

}  // namespace kestrowave
