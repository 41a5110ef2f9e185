#include "managers/transcription/whisper_engine.hpp"

#include <climits>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "format/debug_format.hpp"
#include "format/utf8.hpp"
#include "log/log.hpp"
#include "managers/transcription/whisper_model_file.hpp"
#include "tarsel/text.hpp"

#if SORVI_WITH_WHISPER
#include <whisper.h>
#endif

namespace sorvi::managers {

namespace {

#if SORVI_WITH_WHISPER
constexpr std::string_view kWhisperEngineTarget = "sorvi_app_lib::managers::transcription";
constexpr const char* kContextFailed = "Failed to create a new whisper context.";
// whisper.cpp and ggml write their progress here instead of to the standard error stream.
constexpr std::string_view kNativeLogTarget = "whisper_cpp";

void forward_native_log(ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    switch (level) {
        case GGML_LOG_LEVEL_ERROR: log::error(kNativeLogTarget, "{}", line); break;
        case GGML_LOG_LEVEL_WARN: log::warn(kNativeLogTarget, "{}", line); break;
        case GGML_LOG_LEVEL_INFO: log::debug(kNativeLogTarget, "{}", line); break;
        default: log::trace(kNativeLogTarget, "{}", line); break;
    }
}

void route_native_logs() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(&forward_native_log, nullptr); });
}

// The model file as whisper.cpp reads it, with one difference: once a stop is requested the file
// reads as ended, and whisper.cpp checks for the end before each tensor, which is where nearly
// all of a load's time goes. The load then fails for the missing tensors.
struct StoppableFile {
    std::ifstream in;
    std::stop_token stop;

    whisper_model_loader loader() {
        whisper_model_loader l{};
        l.context = this;
        l.read = [](void* ctx, void* output, std::size_t size) -> std::size_t {
            static_cast<StoppableFile*>(ctx)->in.read(static_cast<char*>(output), static_cast<std::streamsize>(size));
            return size;
        };
        l.eof = [](void* ctx) -> bool {
            auto* file = static_cast<StoppableFile*>(ctx);
            return file->in.eof() || file->stop.stop_requested();
        };
        l.close = [](void* ctx) { static_cast<StoppableFile*>(ctx)->in.close(); };
        return l;
    }
};

// The context record with the values this program runs every Whisper model with.
whisper_context_params context_params() {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = whisper_aheads{0, nullptr};
    params.dtw_mem_size = 1024 * 1024 * 128;
    return params;
}
#endif

}  // namespace

std::optional<std::string> whisper_language_for_setting(const std::string& selected_language) {
    if (selected_language == "auto") return std::nullopt;
    if (selected_language == "zh-Hans" || selected_language == "zh-Hant") return std::string("zh");
    return selected_language;
}

void WhisperEngine::StateFree::operator()(whisper_state* state) const {
#if SORVI_WITH_WHISPER
    whisper_free_state(state);
#else
    (void)state;
#endif
}

WhisperEngine::WhisperEngine() = default;
WhisperEngine::~WhisperEngine() = default;
WhisperEngine::WhisperEngine(WhisperEngine&&) noexcept = default;
WhisperEngine& WhisperEngine::operator=(WhisperEngine&&) noexcept = default;

Status WhisperEngine::load_model(const std::filesystem::path& path, std::stop_token stop) {
#if SORVI_WITH_WHISPER
    const std::string& text = path.native();
    if (auto nul = text.find('\0'); nul != std::string::npos)
        return err(fmt::format("A null byte was detected in a user-provided string. Index: {}", nul));

    // whisper.cpp aborts the process on some malformed files instead of failing; those are
    // refused here with the same outcome as any other file it cannot build a context from.
    if (auto usable = check_whisper_model_file(path); !usable) {
        log::warn(kWhisperEngineTarget, "Cannot load Whisper model {}: {}", format::path(path), usable.error());
        return err(kContextFailed);
    }

    route_native_logs();
    StoppableFile file{std::ifstream(text, std::ios::binary), stop};
    if (!file.in) return err(kContextFailed);
    whisper_model_loader loader = file.loader();
    whisper_context* raw = whisper_init_with_params_no_state(&loader, context_params());
    // A stop before the first tensor reads as an empty model, which whisper.cpp accepts.
    if (stop.stop_requested()) {
        if (raw != nullptr) whisper_free(raw);
        return err(kWhisperLoadStopped);
    }
    if (raw == nullptr) return err(kContextFailed);
    std::shared_ptr<whisper_context> context(raw, &whisper_free);

    whisper_state* state = whisper_init_state(context.get());
    if (state == nullptr) return err(kContextFailed);  // dropping `context` frees it

    // The old state goes before the old context's last share.
    state_ = std::unique_ptr<whisper_state, StateFree>(state, StateFree{context});
    context_ = std::move(context);
    path_ = path;
    return {};
#else
    (void)path;
    (void)stop;
    return err(kWhisperUnavailable);
#endif
}

Result<std::string> WhisperEngine::transcribe(std::span<const float> samples, const WhisperTranscribeParams& request) {
    if (!is_loaded()) return err("Model not loaded. Call load_model() first.");
#if SORVI_WITH_WHISPER
    if (samples.size() > static_cast<std::size_t>(INT_MAX))
        return err(fmt::format("{} samples exceed what whisper.cpp takes in one call", samples.size()));

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = 3;
    params.beam_search.patience = -1.0f;
    params.translate = request.translate;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = request.language ? request.language->c_str() : nullptr;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.no_speech_thold = 0.2f;

    const int rc = whisper_full_with_state(context_.get(), state_.get(), params, samples.data(),
                                           static_cast<int>(samples.size()));
    if (rc != 0) return err(fmt::format("whisper.cpp failed with error code {}", rc));

    std::string full;
    const int segments = whisper_full_n_segments_from_state(state_.get());
    for (int i = 0; i < segments; ++i) {
        const char* segment = whisper_full_get_segment_text_from_state(state_.get(), i);
        if (segment == nullptr) return err(fmt::format("whisper.cpp returned no text for segment {}", i));
        std::string_view piece(segment);
        if (!format::is_valid_utf8(piece)) return err(fmt::format("The text of segment {} is not valid UTF-8", i));
        full.append(piece);
    }
    return std::string(tarsel::trim_whitespace(full));
#else
    (void)samples;
    (void)request;
    return err(kWhisperUnavailable);
#endif
}

void WhisperEngine::unload_model() {
    path_.reset();
    state_.reset();
    context_.reset();
}

}  // namespace sorvi::managers
