#pragma once
// The loaded Parakeet model: its three sessions and its vocabulary, read-only after the load.
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tarsel/engines/parakeet/decoding.hpp"
#include "tarsel/engines/parakeet/error.hpp"
#include "tarsel/session.hpp"

namespace tarsel::parakeet {

inline constexpr const char* kLogTarget = "tarsel::engines::parakeet::model";

class ParakeetModel {
public:
    // A stop requested while it runs ends the load before its next session opens: the model
    // is then empty (nullptr).
    static sorvi::Result<std::unique_ptr<ParakeetModel>, ParakeetError> load(const std::filesystem::path& dir,
                                                                             const std::stop_token& stop = {});
    ~ParakeetModel();

    // One utterance per batch item (the engine always sends one).
    sorvi::Result<std::vector<DecodedUtterance>, ParakeetError> transcribe(std::span<const float> samples);

    std::size_t vocab_size() const { return vocab_.size(); }
    std::size_t blank_idx() const { return blank_idx_; }
    SessionTiming session_timing() const;

private:
    ParakeetModel(Session encoder, Session decoder_joint, Session preprocessor, std::vector<std::string> vocab,
                  std::size_t blank_idx);

    sorvi::Result<DecodedUtterance, ParakeetError> decode(const TensorView<float>& frames, std::int64_t length);

    Session encoder_;
    Session decoder_joint_;
    Session preprocessor_;
    std::vector<std::string> vocab_;
    std::size_t blank_idx_;
};

}  // namespace tarsel::parakeet
