// The Linux backend of the C interface. The transducer engine itself is not part of this build,
// so the engine is never ready: a load reports failure, and the native core falls back to its
// own Parakeet engine. The result records keep the interface's allocation contract all the same.
#include <cstdlib>
#include <cstring>

#include "kestrowave/kestrowave.h"
#include "kestrowave/models/asr_model_bundle.hpp"

namespace {

constexpr const char* kNotInitialized = "Kestrowave ASR is not initialized. Call init_kestrowave_asr() first.";

}  // namespace

extern "C" {

int32_t is_kestrowave_available(void) { return 0; }

int32_t init_kestrowave_asr(void) { return 0; }

int32_t kestrowave_models_present(void) {
    using kestrowave::AsrModelVersion;
    namespace Store = kestrowave::AsrModelsStore;
    return Store::modelsExist(Store::defaultCacheDirectory(AsrModelVersion::v3), AsrModelVersion::v3) ? 1 : 0;
}

KestrowaveResult* kestrowave_transcribe_file(const char* /*path*/) {
    // calloc: a record that could not be filled completely still reads as a failure.
    auto* result = static_cast<KestrowaveResult*>(std::calloc(1, sizeof(KestrowaveResult)));
    if (result == nullptr) std::abort();  // the record is never NULL
    result->error = strdup(kNotInitialized);
    if (result->error == nullptr) std::abort();
    return result;
}

void free_kestrowave_result(KestrowaveResult* result) {
    if (result == nullptr) return;
    std::free(result->text);
    std::free(result->error);
    std::free(result);
}

}  // extern "C"
