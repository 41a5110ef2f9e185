/*
 * Fills a function table with the C entry points linked into this program, and wraps each
 * transcription result in a handle carrying the free function of that same table.
 */
#include "kestrowave/api.hpp"

namespace kestrowave {

KestrowaveApi linked_api() {
    return KestrowaveApi{
        .is_kestrowave_available = &::is_kestrowave_available,
        .init_kestrowave_asr = &::init_kestrowave_asr,
        .kestrowave_transcribe_file = &::kestrowave_transcribe_file,
        .free_kestrowave_result = &::free_kestrowave_result,
        .kestrowave_models_present = &::kestrowave_models_present,
    };
}

ResultHandle transcribe_file(const KestrowaveApi& api, const char* path) {
    return ResultHandle(api.kestrowave_transcribe_file(path), api.free_kestrowave_result);
}

}  // namespace kestrowave
