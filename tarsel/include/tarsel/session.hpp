#pragma once
// ONNX Runtime sessions as the engines use them: created with the library's settings, their
// declared inputs and outputs at hand, runs with named inputs that returns every declared
// output, and typed, checked access to tensors. ONNX Runtime exceptions never leave this layer:
// they come back as OrtFailure values for each family to wrap in its own error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "base/result.hpp"
#include "tarsel/tensor.hpp"

namespace tarsel {

// ONNX Runtime's own text for a failure.
struct OrtFailure {
    std::string message;
};

struct SessionSettings {
    GraphOptimizationLevel optimization = ORT_ENABLE_ALL;  // level 99
    ExecutionMode execution = ORT_PARALLEL;
    int intra_op_threads = 0;  // 0 leaves ONNX Runtime's default
    int inter_op_threads = 0;
    // Registers ONNX Runtime's "CPUExecutionProvider" explicitly rather than relying on the fallback.
    bool cpu_provider = false;
};

// A declared input or output of a graph.
struct ValueInfo {
    std::string name;
    ONNXType type = ONNX_TYPE_UNKNOWN;
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;  // tensors only
    Shape dims;                         // tensors only; -1 where a dimension is symbolic
    std::vector<std::string> symbolic;  // per dimension; empty text when fixed or unnamed

    bool is_tensor() const { return type == ONNX_TYPE_TENSOR; }
    // "Tensor(float32, [batch, 128, frames])"
    std::string describe() const;
};

// "float32", "int64", "bool", ...
std::string_view element_type_name(ONNXTensorElementDataType type);

template <typename T>
constexpr ONNXTensorElementDataType element_type_of() {
    return Ort::TypeToTensorType<T>::type;
}

// Time spent inside ONNX Runtime's run calls, for profiling the engines' own share.
struct SessionTiming {
    std::chrono::nanoseconds run_time{0};
    std::uint64_t runs = 0;

    SessionTiming& operator+=(const SessionTiming& other) {
        run_time += other.run_time;
        runs += other.runs;
        return *this;
    }
};

// The inputs of one run. Names must stay alive until the run returns (literals or names owned
// by the model); so must the memory behind `view` and `borrow`, which copy nothing.
class RunInputs {
public:
    RunInputs() = default;
    explicit RunInputs(std::size_t expected) {
        names_.reserve(expected);
        values_.reserve(expected);
        owned_.reserve(expected);
    }

    template <typename T>
    void view(const char* name, std::span<const T> data, Shape shape) {
        add_view(name, element_type_of<T>(), const_cast<T*>(data.data()), data.size_bytes(), data.size(),
                 std::move(shape));
    }
    void borrow(const char* name, const Ort::Value& value);
    void own(const char* name, Ort::Value value);
    std::size_t size() const { return names_.size(); }
    // Empties the list but keeps its storage, for loops that run a session step by step.
    void clear() {
        names_.clear();
        values_.clear();
        owned_.clear();
    }

private:
    friend class Session;
    void add_view(const char* name, ONNXTensorElementDataType type, void* data, std::size_t bytes,
                  std::size_t count, Shape shape);

    std::vector<const char*> names_;
    std::vector<const OrtValue*> values_;
    std::vector<Ort::Value> owned_;
};

// Every declared output of one run, in the session's declaration order.
class RunOutputs {
public:
    RunOutputs(std::shared_ptr<const std::vector<std::string>> names, std::vector<Ort::Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    Ort::Value* find(std::string_view name);
    Ort::Value& at(std::size_t index);
    std::size_t size() const { return values_.size(); }

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Ort::Value> values_;
};

class Session {
public:
    static sorvi::Result<Session, OrtFailure> open(const std::filesystem::path& file,
                                                   const SessionSettings& settings = {});
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    const std::vector<ValueInfo>& inputs() const { return inputs_; }
    const std::vector<ValueInfo>& outputs() const { return outputs_; }
    const ValueInfo* find_input(std::string_view name) const;
    bool has_input(std::string_view name) const { return find_input(name) != nullptr; }
    std::vector<std::string> input_names() const;
    // Position of a declared output in RunOutputs.
    std::optional<std::size_t> output_index(std::string_view name) const;
    // The model's custom metadata (key to text), read once when the session opened.
    const std::map<std::string, std::string, std::less<>>& custom_metadata() const { return metadata_; }
    std::optional<std::string_view> metadata_value(std::string_view key) const;

    sorvi::Result<RunOutputs, OrtFailure> run(const RunInputs& inputs);
    const SessionTiming& timing() const { return timing_; }

private:
    Session() = default;

    // The environment is declared first so that it outlives the session it created.
    std::unique_ptr<Ort::Env> env_;
    std::unique_ptr<Ort::Session> session_;
    std::vector<ValueInfo> inputs_;
    std::vector<ValueInfo> outputs_;
    std::shared_ptr<const std::vector<std::string>> output_names_;
    std::vector<const char*> output_name_ptrs_;
    std::map<std::string, std::string, std::less<>> metadata_;
    SessionTiming timing_;
};

// Shape of a tensor value whatever its element type; fails for non-tensors.
sorvi::Result<Shape, OrtFailure> tensor_shape(const Ort::Value& value);

namespace detail {
sorvi::Result<std::pair<const void*, Shape>, OrtFailure> tensor_data(const Ort::Value& value,
                                                                    ONNXTensorElementDataType expected);
}

// Typed view of a tensor value: fails (as ONNX Runtime would) when the value is not a tensor of T.
template <typename T>
sorvi::Result<TensorView<T>, OrtFailure> tensor_view(const Ort::Value& value) {
    auto data = detail::tensor_data(value, element_type_of<T>());
    if (!data) return sorvi::err(std::move(data.error()));
    auto& [pointer, shape] = data.value();
    std::size_t count = element_count(shape);
    return TensorView<T>(static_cast<const T*>(pointer), count, std::move(shape));
}

// A tensor owned by ONNX Runtime's default allocator, filled with zeros; fails when the
// allocator refuses the size.
sorvi::Result<Ort::Value, OrtFailure> zero_tensor_f32(const Shape& shape);

// A model file with an 8-bit variant: "<stem>.int8.onnx" when it exists in `dir`, else
// "<stem>.onnx".
struct ModelFile {
    std::filesystem::path path;
    bool quantized = false;
};
ModelFile prefer_quantized(const std::filesystem::path& dir, std::string_view stem);

}  // namespace tarsel
