// What the speech engines read from a model folder besides the graphs, each reader given the
// same bytes: the SenseVoice metadata values ("key=value" lines standing in for the graph's
// custom metadata) and its tokens file, the streaming Moonshine configuration and binary token
// table, the Moonshine tokenizer.json, the Parakeet vocabulary and the Whisper file check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "managers/transcription/whisper_model_file.hpp"
#include "tarsel/base64.hpp"
#include "tarsel/engines/moonshine/bin_tokenizer.hpp"
#include "tarsel/engines/moonshine/streaming_config.hpp"
#include "tarsel/engines/moonshine/tokenizer.hpp"
#include "tarsel/engines/parakeet/decoding.hpp"
#include "tarsel/engines/sense_voice/model.hpp"

namespace {

using sorvi::fuzz::fail;

// A few ids to decode: the table's edges, one past them, and some taken from the input.
std::vector<std::int64_t> probe_ids(std::size_t table_size, std::string_view bytes) {
    std::vector<std::int64_t> ids{0, 1, -1, static_cast<std::int64_t>(table_size),
                                  static_cast<std::int64_t>(table_size) - 1, INT64_MAX, INT64_MIN};
    for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) ids.push_back(static_cast<unsigned char>(bytes[i]));
    return ids;
}

void sense_voice(std::string_view text) {
    using tarsel::SenseVoiceModel;
    SenseVoiceModel::Metadata metadata;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (auto eq = line.find('='); eq != std::string_view::npos)
            metadata.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        start = end + 1;
    }
    for (const char* key : {"vocab_size", "blank_id", "lfr_window_size", "lfr_window_shift", "normalize_samples",
                            "with_itn", "without_itn", "lang_auto", "lang_zh", "lang_en"}) {
        (void)SenseVoiceModel::read_metadata_int(metadata, key, std::nullopt);
        (void)SenseVoiceModel::read_metadata_int(metadata, key, 7);
    }
    for (const char* key : {"neg_mean", "inv_stddev"}) (void)SenseVoiceModel::read_metadata_floats(metadata, key);

    for (auto& [id, token] : SenseVoiceModel::parse_tokens(text)) (void)tarsel::decode_base64(token);
}

void moonshine(std::string_view text, const sorvi::fuzz::ScratchDir& dir) {
    if (auto config = tarsel::StreamingConfig::parse(text)) (void)config->debug();
    sorvi::fuzz::write_bytes(dir / "streaming_config.json", text);
    (void)tarsel::StreamingConfig::load(dir.path());

    const tarsel::BinTokenizer table = tarsel::BinTokenizer::parse(text);
    (void)table.decode(probe_ids(table.size(), text));

    if (auto tokenizer = tarsel::MoonshineTokenizer::parse(text)) (void)tokenizer->decode(probe_ids(tokenizer->size(), text));
}

void parakeet(std::string_view text) {
    auto vocabulary = tarsel::parakeet::parse_vocabulary(text);
    if (!vocabulary) return;
    if (vocabulary->tokens.size() > tarsel::parakeet::kMaxVocabularySize) fail("a vocabulary past its size limit was read");
    if (vocabulary->blank_idx && *vocabulary->blank_idx >= vocabulary->tokens.size())
        fail("the vocabulary's blank lies outside it");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvi::fuzz::install_discarding_log_sink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sorvi::fuzz::ScratchDir dir;
    const std::string_view bytes = sorvi::fuzz::as_text(data, size);
    sense_voice(bytes);
    moonshine(bytes, dir);
    parakeet(bytes);
    sorvi::fuzz::write_bytes(dir / "model.bin", bytes);
    (void)sorvi::managers::check_whisper_model_file(dir / "model.bin");
    return 0;
}
