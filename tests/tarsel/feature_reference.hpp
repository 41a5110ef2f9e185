#pragma once
// The numpy references of the feature front ends, written by the fixture generator into
// <fixtures>/engines/reference: raw little-endian float32 arrays with their shapes in
// reference.json.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"

namespace tarsel::testing {

struct ReferenceArray {
    std::vector<float> values;
    std::vector<std::int64_t> shape;
};

inline ReferenceArray reference_array(const std::string& name) {
    const auto dir = engine_fixture("reference");
    std::ifstream meta(dir / "reference.json");
    const auto shapes = nlohmann::json::parse(meta).at("shapes");
    ReferenceArray array;
    array.shape = shapes.at(name).get<std::vector<std::int64_t>>();
    std::size_t count = 1;
    for (auto d : array.shape) count *= static_cast<std::size_t>(d);
    array.values.resize(count);
    std::ifstream data(dir / (name + ".f32"), std::ios::binary);
    data.read(reinterpret_cast<char*>(array.values.data()), static_cast<std::streamsize>(count * sizeof(float)));
    if (!data) array.values.clear();
    return array;
}

}  // namespace tarsel::testing
