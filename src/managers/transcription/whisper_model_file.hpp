#pragma once
// A structural check of a ggml Whisper model file before whisper.cpp reads it. whisper.cpp
// trusts the file's hyper-parameters: a header without tensors, a head count of zero or sizes
// that its tensors do not back make it abort the process instead of failing the load. The check
// walks the file's layout without reading the weights (magic, hyper-parameters, mel filters,
// vocabulary, every tensor record) and refuses what whisper.cpp cannot build a model from.
#include <filesystem>

#include "base/result.hpp"

namespace sorvi::managers {

// Success, or what makes the file unusable ("no tensors", "truncated tensor record 12", ...).
Status check_whisper_model_file(const std::filesystem::path& path);

}  // namespace sorvi::managers
