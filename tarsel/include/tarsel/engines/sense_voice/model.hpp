#pragma once
// A loaded SenseVoice model: the ONNX session, what its custom metadata says (query ids, LFR
// geometry, CMVN vectors, whether it is the small "Nano" form) and the token table. Read-only
// while it transcribes, apart from the session's timing counters.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tarsel/engines/sense_voice/error.hpp"
#include "tarsel/engines/sense_voice/features.hpp"
#include "tarsel/session.hpp"

namespace tarsel {

struct SenseVoiceOutput {
    std::string text;                 // cleaned transcript
    std::vector<std::string> tokens;  // raw text of every kept token
    std::vector<float> timestamps;    // start of every kept token, seconds
    // Token texts of the first three decoded ids (language, emotion, audio event); none in the
    // Nano form.
    std::array<std::optional<std::string>, 3> tags;
};

class SenseVoiceModel {
public:
    using Metadata = std::map<std::string, std::string, std::less<>>;
    using TokenTable = std::unordered_map<std::int64_t, std::string>;

    // `dir` holds "model.int8.onnx" (preferred) or "model.onnx", and "tokens.txt".
    static sorvi::Result<std::unique_ptr<SenseVoiceModel>, SenseVoiceError> load(const std::filesystem::path& dir);
    SenseVoiceModel(const SenseVoiceModel&) = delete;
    SenseVoiceModel& operator=(const SenseVoiceModel&) = delete;
    ~SenseVoiceModel();

    // `language` is a code of the language table ("auto", "zh", ...); the Nano form ignores it
    // and `use_itn`.
    sorvi::Result<SenseVoiceOutput, SenseVoiceError> transcribe(std::span<const float> samples,
                                                                std::string_view language, bool use_itn);

    // An integer metadata value: `fallback` when the key is absent, or an error when it has none.
    static sorvi::Result<std::int32_t, SenseVoiceError> read_metadata_int(const Metadata& metadata,
                                                                          std::string_view key,
                                                                          std::optional<std::int32_t> fallback);
    // A comma-separated list of floats; empty when the key is absent.
    static sorvi::Result<std::vector<float>, SenseVoiceError> read_metadata_floats(const Metadata& metadata,
                                                                                   std::string_view key);
    // "tokens.txt": "<token text> <id>" per line.
    static sorvi::Result<TokenTable, SenseVoiceError> load_tokens(const std::filesystem::path& file);
    static TokenTable parse_tokens(std::string_view text);

    bool is_nano() const { return is_nano_; }
    std::int32_t vocab_size() const { return vocab_size_; }
    std::int32_t blank_id() const { return blank_id_; }
    std::size_t lfr_window_size() const { return lfr_window_size_; }
    std::size_t lfr_window_shift() const { return lfr_window_shift_; }
    bool normalize_samples() const { return normalize_samples_; }
    std::int32_t with_itn() const { return with_itn_; }
    std::int32_t without_itn() const { return without_itn_; }
    // Language code to query id, in metadata order.
    const std::vector<std::pair<std::string, std::int32_t>>& lang_ids() const { return lang_ids_; }
    const std::vector<float>& neg_mean() const { return neg_mean_; }
    const std::vector<float>& inv_stddev() const { return inv_stddev_; }
    const TokenTable& tokens() const { return tokens_; }
    const std::vector<std::string>& input_names() const { return input_names_; }
    SessionTiming session_timing() const { return session_.timing(); }

private:
    SenseVoiceModel(Session session, sense_voice::FbankFrontEnd front_end);

    Session session_;
    sense_voice::FbankFrontEnd front_end_;
    std::vector<std::string> input_names_;
    std::vector<std::pair<std::string, std::int32_t>> lang_ids_;
    std::vector<float> neg_mean_;
    std::vector<float> inv_stddev_;
    std::size_t lfr_window_size_ = 7;
    std::size_t lfr_window_shift_ = 6;
    std::int32_t vocab_size_ = 0;
    std::int32_t blank_id_ = 0;
    std::int32_t with_itn_ = 14;
    std::int32_t without_itn_ = 15;
    bool normalize_samples_ = false;
    bool is_nano_ = false;
    TokenTable tokens_;
};

}  // namespace tarsel
