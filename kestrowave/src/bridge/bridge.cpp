// The C interface. Every call blocks its caller while the work runs on the engine's own thread
// (never the caller's pool, whose workers call these functions and wait). The manager, its
// bundle and the thread live until the process ends, so exit tears nothing down mid-call.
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

std::int32_t kestrowaveModelsPresent() {
    return AsrModelsStore::modelsExist(AsrModelsStore::defaultCacheDirectory(AsrModelVersion::v3), AsrModelVersion::v3)
               ? 1
               : 0;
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

}  // extern "C"
