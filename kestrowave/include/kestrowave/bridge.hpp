#pragma once
// The engine's own names for the operations of the C interface, with identical behaviour.
#include <cstdint>

#include "kestrowave/kestrowave.h"

namespace kestrowave {

std::int32_t isKestrowaveAvailable();
std::int32_t initKestrowaveAsr();
KestrowaveResult* kestrowaveTranscribeFile(const char* path);
void freeKestrowaveResult(KestrowaveResult* result);
std::int32_t kestrowaveModelsPresent();
std::int32_t kestrowaveFetchModels(kestrowave_fetch_progress_fn progress, void* user, char** error);

// Seconds of processing per second of audio, 0 when the duration is not greater than zero.
float rtfx_figure(double processingTime, double duration);

}  // namespace kestrowave
