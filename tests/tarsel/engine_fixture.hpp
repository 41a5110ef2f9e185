#pragma once
// Paths to the generated engine fixtures and small helpers to derive broken copies of them.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tarsel/engine_error.hpp"

namespace tarsel::testing {

// The family error inside an engine error. A plain-text error fails the test and yields a
// default family error, so the caller's own expectations then fail with a readable message.
template <typename FamilyError>
const FamilyError& family(const EngineError<FamilyError>& error) {
    static const FamilyError none;
    EXPECT_NE(error.family(), nullptr) << error.message();
    return error.family() ? *error.family() : none;
}

inline std::filesystem::path engine_fixture(const std::string& name) {
    return std::filesystem::path(SORVI_FIXTURE_DIR) / "engines" / name;
}

// A copy of a fixture directory inside `dir`, to be altered by the test.
inline std::filesystem::path copy_fixture(const std::string& name, const sorvi::testing::TempDir& dir) {
    auto target = dir / name;
    std::filesystem::copy(engine_fixture(name), target, std::filesystem::copy_options::recursive);
    return target;
}

inline void truncate_file(const std::filesystem::path& file) {
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
}

// A quiet tone; the fixture graphs only look at its length.
inline std::vector<float> tone(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    return out;
}

}  // namespace tarsel::testing
