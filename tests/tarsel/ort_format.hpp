#pragma once
// Converts an ONNX model into ONNX Runtime's own ".ort" format with ONNX Runtime itself, as a
// model's publisher would, so tests can use the engines' ".ort" paths without shipping such files.
#include <filesystem>

#include <onnxruntime_cxx_api.h>

namespace tarsel::testing {

inline void convert_to_ort(const std::filesystem::path& onnx_file, const std::filesystem::path& ort_file) {
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "ort-format-conversion");
    Ort::SessionOptions options;
    // Basic optimisations only keep the saved graph free of hardware-specific kernels.
    options.SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
    options.SetOptimizedModelFilePath(ort_file.c_str());
    options.AddConfigEntry("session.save_model_format", "ORT");
    Ort::Session session(env, onnx_file.c_str(), options);
}

}  // namespace tarsel::testing
