#pragma once
// A loaded streaming Moonshine model: five graphs ("frontend", "encoder", "adapter",
// "cross_kv", "decoder_kv"), each from ONNX Runtime's ".ort" format when present else ".onnx",
// with its StreamingConfig and BinTokenizer. Every generate call starts from a fresh streaming
// state, so recordings never influence each other.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tarsel/engines/moonshine/bin_tokenizer.hpp"
#include "tarsel/engines/moonshine/error.hpp"
#include "tarsel/engines/moonshine/streaming_config.hpp"
#include "tarsel/session.hpp"

namespace tarsel {

// Time spent inside ONNX Runtime, graph by graph.
struct StreamingTiming {
    SessionTiming frontend;
    SessionTiming encoder;
    SessionTiming adapter;
    SessionTiming cross_kv;
    SessionTiming decoder_kv;

    SessionTiming total() const {
        SessionTiming sum = frontend;
        sum += encoder;
        sum += adapter;
        sum += cross_kv;
        sum += decoder_kv;
        return sum;
    }
};

class MoonshineStreamingModel {
public:
    // Samples the frontend takes per run.
    static constexpr std::size_t kChunkSamples = 1280;

    // A stop requested while it runs ends the load before its next graph opens: the model is
    // then empty (nullptr).
    static sorvi::Result<std::unique_ptr<MoonshineStreamingModel>, MoonshineError> load(
        const std::filesystem::path& dir, const std::stop_token& stop = {});
    // `name`.ort, else `name`.onnx, in `dir`; `threads` above 0 sets the intra-op thread count.
    static sorvi::Result<Session, MoonshineError> load_session(const std::filesystem::path& dir, std::string_view name,
                                                               int threads);
    MoonshineStreamingModel(const MoonshineStreamingModel&) = delete;
    MoonshineStreamingModel& operator=(const MoonshineStreamingModel&) = delete;
    ~MoonshineStreamingModel();

    // Token ids of the transcript, start and end tokens excluded; at most
    // min(ceil(seconds x tokens_per_second), max_seq_len) of them.
    sorvi::Result<std::vector<std::int64_t>, MoonshineError> generate(std::span<const float> samples,
                                                                      float tokens_per_second);

    const StreamingConfig& config() const { return config_; }
    const BinTokenizer& tokenizer() const { return tokenizer_; }
    StreamingTiming session_timing() const;

private:
    struct State;

    MoonshineStreamingModel(StreamingConfig config, Session frontend, Session encoder, Session adapter,
                            Session cross_kv, Session decoder_kv, BinTokenizer tokenizer);

    sorvi::Result<void, MoonshineError> run_frontend(State& state, std::span<const float> chunk);
    sorvi::Result<void, MoonshineError> encode(State& state);
    sorvi::Result<void, MoonshineError> compute_cross_kv(State& state);
    sorvi::Result<std::vector<std::int64_t>, MoonshineError> decode(State& state, std::size_t max_tokens);

    StreamingConfig config_;
    Session frontend_;
    Session encoder_;
    Session adapter_;
    Session cross_kv_;
    Session decoder_kv_;
    BinTokenizer tokenizer_;
};

}  // namespace tarsel
