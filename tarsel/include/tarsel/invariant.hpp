#pragma once
// A broken invariant inside an engine (an index outside a tensor, a graph that contradicts
// itself). Engines never catch it; the transcription manager catches it around the engine call,
// drops the engine and reports the model as unloaded, so the process survives a bad model.
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace tarsel {

class InvariantViolation : public std::logic_error {
public:
    explicit InvariantViolation(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void invariant_failed(const std::string& what) { throw InvariantViolation(what); }

template <typename... Args>
inline void ensure(bool condition, fmt::format_string<Args...> format, Args&&... args) {
    if (!condition) invariant_failed(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarsel
