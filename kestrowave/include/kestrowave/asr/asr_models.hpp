#pragma once
// The model bundle the recogniser runs: four compiled models, the configuration they were
// loaded with, the vocabulary and the model version.
#include <cstdint>
#include <map>
#include <string>

#include "kestrowave/ml/model.hpp"

namespace kestrowave {

enum class AsrModelVersion { v2, v3 };

struct AsrModels {
    ModelRef encoder;
    ModelRef preprocessor;
    ModelRef decoder;
    ModelRef joint;
    ModelConfiguration configuration;
    std::map<std::int64_t, std::string> vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;
};

}  // namespace kestrowave
