#pragma once
// The five C functions of the transducer engine as a table of callables, so that the native core
// can be handed either the linked engine or a scripted double. Each callable behaves exactly as
// its C function in kestrowave.h; a result from `kestrowave_transcribe_file` of one table is given
// back through `free_kestrowave_result` of the same table.
#include <cstdint>
#include <functional>
#include <memory>

#include "kestrowave/kestrowave.h"

namespace kestrowave {

struct KestrowaveApi {
    std::function<std::int32_t()> is_kestrowave_available;
    std::function<std::int32_t()> init_kestrowave_asr;
    std::function<KestrowaveResult*(const char* path)> kestrowave_transcribe_file;
    std::function<void(KestrowaveResult*)> free_kestrowave_result;
    std::function<std::int32_t()> kestrowave_models_present;
};

// The table of the engine linked into this program.
KestrowaveApi linked_api();

// A result record that is given back to its table's `free_kestrowave_result` when dropped.
using ResultHandle = std::unique_ptr<KestrowaveResult, std::function<void(KestrowaveResult*)>>;

// Transcribes `path` through `api` and takes ownership of the record (never empty: the C
// function never returns NULL, and a table that does yields an empty handle).
ResultHandle transcribe_file(const KestrowaveApi& api, const char* path);

}  // namespace kestrowave
