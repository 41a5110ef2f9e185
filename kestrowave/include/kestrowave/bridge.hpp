#pragma once
// The engine's own names for the operations of the C interface, with identical behaviour, and
// the model cache the load reads until downloads exist.
#include <cstdint>
#include <filesystem>

#include "kestrowave/asr/asr_models.hpp"
#include "kestrowave/kestrowave.h"

namespace kestrowave {

std::int32_t isKestrowaveAvailable();
std::int32_t initKestrowaveAsr();
KestrowaveResult* kestrowaveTranscribeFile(const char* path);
void freeKestrowaveResult(KestrowaveResult* result);
std::int32_t kestrowaveModelsPresent();

// Seconds of processing per second of audio, 0 when the duration is not greater than zero.
float rtfx_figure(double processingTime, double duration);

// The repository folder the load reads: $XDG_DATA_HOME/Kestrowave/Models/parakeet-tdt-0.6b-v3-coreml
// ($HOME/.local/share when XDG_DATA_HOME is unset or not absolute).
std::filesystem::path cachedRepositoryFolder();
// True when the four compiled model folders (each with its model.onnx) and the vocabulary are there.
bool repositoryComplete(const std::filesystem::path& folder);
// Loads the four compiled models and the vocabulary of a complete repository folder.
Result<AsrModels> loadRepository(const std::filesystem::path& folder);

}  // namespace kestrowave
