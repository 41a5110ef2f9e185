#pragma once
// One inference session of the Silero voice-activity network (version 4) on ONNX Runtime. The
// network's recurrent state (h, c) carries from one frame to the next for the session's life.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"

namespace sorvi::audio_toolkit {

struct VadResult {
    float probability = 0.0f;  // of speech, 0 … 1
};

class VadSession {
public:
    // Single-threaded session with every graph optimisation. An error when the file cannot be
    // loaded or lacks one of the inputs "input", "sr", "h", "c" or outputs "output", "hn", "cn".
    static Result<VadSession> create(const std::filesystem::path& model_path, std::int64_t sample_rate);
    VadSession(VadSession&&) noexcept;
    VadSession& operator=(VadSession&&) noexcept;
    ~VadSession();

    Result<VadResult> compute(std::span<const float> samples);

private:
    struct Impl;
    explicit VadSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvi::audio_toolkit
