// The C interface. Every call blocks its caller while the work runs on the engine's own thread
// (never the caller's pool, whose workers call these functions and wait). The manager, its
// bundle and the thread live until the process ends, so exit tears nothing down mid-call.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kestrowave/asr/asr_manager.hpp"
#include "kestrowave/bridge.hpp"
#include "kestrowave/models/asr_model_bundle.hpp"

namespace kestrowave {
namespace {

constexpr const char* kNotInitialized = "Kestrowave ASR is not initialized. Call init_kestrowave_asr() first.";
constexpr const char* kUnknownError = "Unknown transcription error";
constexpr const char* kNoPath = "No audio file path was given";

class EngineThread {
public:
    EngineThread() : thread_([this] { loop(); }) {}

    // Runs `job` on the engine thread and waits for it.
    void run(std::function<void()> job) {
        std::packaged_task<void()> task(std::move(job));
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        ready_.notify_one();
        done.wait();
    }

private:
    void loop() {
        while (true) {
            std::packaged_task<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty(); });
                task = std::move(jobs_.front());
                jobs_.pop_front();
            }
            task();  // an escaping exception is stored in the task's future
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<void()>> jobs_;
    std::thread thread_;
};

struct Bridge {
    std::mutex bridgeLock;
    // The manager's decoder states change in place: transcriptions run one at a time.
    std::mutex transcriptionLock;
    std::shared_ptr<AsrManager> sharedManager;
    std::shared_ptr<AsrModels> sharedModels;
    EngineThread engine;
};

Bridge& bridge() {
    static auto* b = new Bridge();  // never destroyed
    return *b;
}

char* copy_text(const std::string& text) {
    char* copy = strdup(text.c_str());
    if (!copy) std::abort();  // the record promises its strings
    return copy;
}

KestrowaveResult* new_record() {
    auto* record = static_cast<KestrowaveResult*>(std::calloc(1, sizeof(KestrowaveResult)));
    if (!record) std::abort();  // the record is never NULL
    return record;
}

KestrowaveResult* failure_record(const std::string& message) {
    KestrowaveResult* record = new_record();
    record->error = copy_text(message);
    return record;
}

struct LoadBox {
    std::shared_ptr<AsrManager> manager;
    std::shared_ptr<AsrModels> models;
    std::optional<std::string> error;
};

struct TranscriptionBox {
    std::optional<std::string> text;
    float confidence = 0;
    float rtfx = 0;
    std::optional<std::string> error;
};

}  // namespace

float rtfx_figure(double processingTime, double duration) {
    return duration > 0 ? static_cast<float>(processingTime / duration) : 0.0f;
}

std::int32_t isKestrowaveAvailable() {
    Bridge& b = bridge();
    std::lock_guard lock(b.bridgeLock);
    return b.sharedManager ? 1 : 0;
}

std::int32_t initKestrowaveAsr() {
    Bridge& b = bridge();
    std::lock_guard lock(b.bridgeLock);
    if (b.sharedManager) return 1;
    LoadBox box;
    b.engine.run([&box] {
        try {
            auto folder = AsrModelsStore::download(std::nullopt, false, AsrModelVersion::v3);
            if (!folder) {
                box.error = describe(folder.error());
                return;
            }
            auto models = AsrModelsStore::load(folder.value(), std::nullopt, AsrModelVersion::v3);
            if (!models) {
                box.error = describe(models.error());
                return;
            }
            auto manager = std::make_shared<AsrManager>(ASRConfig::defaultConfig());
            if (auto ready = manager->initialize(models.value()); !ready) {
                box.error = ready.error().description;
                return;
            }
            box.models = std::make_shared<AsrModels>(std::move(models.value()));
            box.manager = std::move(manager);
        } catch (const std::exception& e) {
            box.error = e.what();
        }
    });
    if (!box.manager) return 0;
    b.sharedModels = std::move(box.models);
    b.sharedManager = std::move(box.manager);
    return 1;
}

KestrowaveResult* kestrowaveTranscribeFile(const char* path) {
    if (!path) return failure_record(kNoPath);
    // The path is used by its bytes; only message texts show it as UTF-8.
    const std::filesystem::path file(std::string{path});
    Bridge& b = bridge();
    std::shared_ptr<AsrManager> manager;
    {
        std::lock_guard lock(b.bridgeLock);
        manager = b.sharedManager;
    }
    if (!manager) return failure_record(kNotInitialized);

    std::lock_guard serial(b.transcriptionLock);
    TranscriptionBox box;
    b.engine.run([&box, &manager, &file] {
        try {
            auto result = manager->transcribe(file, AudioSource::system);
            if (!result) {
                box.error = result.error().description;
                return;
            }
            box.text = result->text;
            box.confidence = result->confidence;
            box.rtfx = rtfx_figure(result->processingTime, result->duration);
        } catch (const std::exception& e) {
            box.error = e.what();
        }
    });
    if (!box.text) return failure_record(box.error.value_or(kUnknownError));
    KestrowaveResult* record = new_record();
    record->text = copy_text(*box.text);
    record->confidence = box.confidence;
    record->rtfx = box.rtfx;
    record->success = 1;
    return record;
}

void freeKestrowaveResult(KestrowaveResult* result) {
    if (!result) return;
    if (result->text) std::free(result->text);
    if (result->error) std::free(result->error);
    std::free(result);
}

namespace {

bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

// Every name the bundle needs, and in each compiled model what its loader reads first: a copy
// with a file missing would fail the load and offer no download.
bool repository_complete(const std::filesystem::path& folder) {
    if (!AsrModelsStore::modelsExist(folder, AsrModelVersion::v3)) return false;
    for (const auto& name : ModelNames::ASR::requiredModels())
        if (!regular_file(folder / name / "coremldata.bin") || !regular_file(folder / name / "model.onnx")) return false;
    return regular_file(folder / std::string(ModelNames::ASR::vocabularyFile));
}

}  // namespace

std::int32_t kestrowaveModelsPresent() {
    return repository_complete(AsrModelsStore::defaultCacheDirectory(AsrModelVersion::v3)) ? 1 : 0;
}

std::int32_t kestrowaveFetchModels(kestrowave_fetch_progress_fn progress, void* user, char** error) {
    if (error) *error = nullptr;
    Bridge& b = bridge();
    // Held for the whole fetch: an initialisation meanwhile would fetch into the same folders.
    std::lock_guard lock(b.bridgeLock);
    const std::filesystem::path folder = AsrModelsStore::defaultCacheDirectory(AsrModelVersion::v3);
    if (b.sharedManager || repository_complete(folder)) return 1;

    // The caller's callback both hears of progress and decides whether to go on; it is also
    // asked while the hub sends nothing, so a stop never waits for the next byte.
    bool stop = false;
    std::uint64_t received = 0, total = 0;
    auto ask = [&] {
        if (!stop && progress) stop = progress(received, total, user) != 0;
        return stop;
    };
    DownloadUtils::ProgressHandler report = [&](const DownloadUtils::DownloadProgress& p) {
        if (p.phase.kind != DownloadUtils::DownloadPhaseKind::downloading) return;
        received = static_cast<std::uint64_t>(std::max<std::int64_t>(p.bytesReceived, 0));
        total = static_cast<std::uint64_t>(std::max<std::int64_t>(p.bytesTotal, 0));
        ask();
    };
    std::string failure;
    try {
        auto fetched = DownloadUtils::downloadRepo(AsrModelsStore::repoFor(AsrModelVersion::v3), folder.parent_path(),
                                                   std::nullopt, report, DownloadUtils::sharedSession(),
                                                   ask);
        if (fetched && repository_complete(folder)) return 1;
        if (!fetched && fetched.error().kind == ModelHubDownloadError::Case::cancelled) return -1;
        failure = fetched ? std::string("The model hub's repository lacks files the engine needs")
                          : fetched.error().errorDescription();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (error) *error = copy_text(failure);
    return 0;
}

}  // namespace kestrowave

extern "C" {

int32_t is_kestrowave_available(void) {
    kestrowave::Bridge& b = kestrowave::bridge();
    std::lock_guard lock(b.bridgeLock);
    return b.sharedManager ? 1 : 0;
}

int32_t init_kestrowave_asr(void) { return kestrowave::initKestrowaveAsr(); }

KestrowaveResult* kestrowave_transcribe_file(const char* path) { return kestrowave::kestrowaveTranscribeFile(path); }

void free_kestrowave_result(KestrowaveResult* result) {
    if (result == nullptr) return;
    if (result->text) std::free(result->text);
    if (result->error) std::free(result->error);
    std::free(result);
}

int32_t kestrowave_models_present(void) { return kestrowave::kestrowaveModelsPresent(); }

int32_t kestrowave_fetch_models(kestrowave_fetch_progress_fn progress, void* user, char** error) {
    return kestrowave::kestrowaveFetchModels(progress, user, error);
}

}  // extern "C"
