/*
 * Loads a model file into an ONNX Runtime session, runs it on named inputs and hands back typed
 * access to the results. Session::open records the declared inputs, outputs and metadata once. A
 * caller then fills a RunInputs, passes it to Session::run, picks a value from RunOutputs by name
 * or position, and reads it through tensor_shape or tensor_data. Declaration order ties these
 * steps together: the position of an output is the same in the session's lists and in each run's
 * values. Runtime failures return as OrtFailure, while broken shape or index rules throw
 * InvariantViolation.
 */
#include "tarsel/session.hpp"

#include <algorithm>
#include <system_error>

#include <cpu_provider_factory.h>
#include <fmt/format.h>

#include "tarsel/environment.hpp"

namespace tarsel {
namespace {

// Describes plain CPU memory to the runtime when it wraps a caller's buffer; nothing is allocated
// through it. The static is built on first use and shared by later calls, so the returned pointer
// stays valid for the rest of the program.
const OrtMemoryInfo* cpu_memory() {
    static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return info;
}

// Copies everything out of `type`, so the result does not depend on the runtime's type object. For
// non-tensors the element type and dimensions keep their defaults.
ValueInfo describe_value(std::string name, const Ort::TypeInfo& type) {
    ValueInfo info;
    info.name = std::move(name);
    info.type = type.GetONNXType();
    if (info.type == ONNX_TYPE_TENSOR) {
        auto tensor = type.GetTensorTypeAndShapeInfo();
        info.element = tensor.GetElementType();
        info.dims = tensor.GetShape();
        // One empty text per dimension first, so `symbolic` always has the length of `dims` even
        // if the runtime reports fewer names. A null name leaves its text empty.
        info.symbolic.assign(info.dims.size(), std::string());
        auto names = tensor.GetSymbolicDimensions();
        for (std::size_t i = 0; i < names.size() && i < info.symbolic.size(); ++i)
            if (names[i]) info.symbolic[i] = names[i];
    }
    return info;
}

}  // namespace

std::string_view element_type_name(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
        // Element types not listed above share this one text, so it cannot tell them apart.
        default: return "other";
    }
}

// A symbolic name wins over the number. Dims {-1, 128, -1} with names {"batch", "", "frames"}
// print as "[batch, 128, frames]"; an unnamed symbolic dimension prints as -1.
std::string ValueInfo::describe() const {
    switch (type) {
        case ONNX_TYPE_TENSOR: {
            std::string dims_text;
            for (std::size_t i = 0; i < dims.size(); ++i) {
                if (i) dims_text += ", ";
                if (i < symbolic.size() && !symbolic[i].empty())
                    dims_text += symbolic[i];
                else
                    dims_text += std::to_string(dims[i]);
            }
            return fmt::format("Tensor({}, [{}])", element_type_name(element), dims_text);
        }
        case ONNX_TYPE_SEQUENCE: return "Sequence";
        case ONNX_TYPE_MAP: return "Map";
        case ONNX_TYPE_OPTIONAL: return "Optional";
        case ONNX_TYPE_SPARSETENSOR: return "SparseTensor";
        default: return "Unknown";
    }
}

std::string format_shape(std::span<const std::int64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// [1, 80, 3000] gives 240000. An empty shape is a scalar and gives 1, and any zero dimension gives
// 0.
std::size_t element_count(std::span<const std::int64_t> shape) {
    std::size_t count = 1;
    for (std::int64_t d : shape) {
        // Symbolic dimensions are declared as -1; cast to an unsigned size, one would turn into a
        // huge count, so it is refused before the multiplication.
        ensure(d >= 0, "negative dimension in shape {}", format_shape(shape));
        count *= static_cast<std::size_t>(d);
    }
    return count;
}

void RunInputs::add_view(const char* name, ONNXTensorElementDataType type, void* data, std::size_t bytes,
                         std::size_t count, Shape shape) {
    // The shape must account for exactly the elements supplied: [2, 3] needs 6. This runs before
    // the runtime sees the pointer, since the runtime reads as many elements as the shape says.
    ensure(element_count(shape) == count, "input {} of shape {} given {} elements", name, format_shape(shape),
           count);
    if (count == 0) {
        // ONNX Runtime wants a buffer even for an empty tensor; let it own one.
        Ort::AllocatorWithDefaultOptions allocator;
        own(name, Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), type));
        return;
    }
    OrtValue* value = nullptr;
    // Sizes were checked above, so a refusal here means our own bookkeeping is wrong.
    if (OrtStatus* status = Ort::GetApi().CreateTensorWithDataAsOrtValue(cpu_memory(), data, bytes, shape.data(),
                                                                         shape.size(), type, &value)) {
        Ort::Status owned(status);
        invariant_failed(fmt::format("input {}: {}", name, owned.GetErrorMessage()));
    }
    // Owns only the OrtValue wrapper, which is released with this list; the data still belongs to
    // the caller. `names_` and `values_` must grow together because run() pairs them by position.
    owned_.emplace_back(value);
    names_.push_back(name);
    values_.push_back(value);
}

// Adds nothing to `owned_`, so that list can be shorter than the other two and its positions do
// not match theirs.
void RunInputs::borrow(const char* name, const Ort::Value& value) {
    names_.push_back(name);
    values_.push_back(value);
}

void RunInputs::own(const char* name, Ort::Value value) {
    names_.push_back(name);
    // The raw pointer is taken before the move, which leaves `value` empty. It stays valid
    // afterwards because moving an Ort::Value transfers the handle, and a reallocation of `owned_`
    // does not change it either.
    values_.push_back(value);
    owned_.push_back(std::move(value));
}

// Returns null for an undeclared name. The pointer refers into this object's list and lives no
// longer than it.
Ort::Value* RunOutputs::find(std::string_view name) {
    for (std::size_t i = 0; i < names_->size() && i < values_.size(); ++i)
        if ((*names_)[i] == name) return &values_[i];
    return nullptr;
}

Ort::Value& RunOutputs::at(std::size_t index) {
    ensure(index < values_.size(), "output {} of a run with {} outputs", index, values_.size());
    return values_[index];
}

// Builds the session in steps that depend on each other: environment, options, session, then the
// descriptions read from it. An Ort::Exception from any step drops the half-built session and
// becomes an OrtFailure; other exception types pass through.
sorvi::Result<Session, OrtFailure> Session::open(const std::filesystem::path& file, const SessionSettings& settings) {
    try {
        Session s;
        s.env_ = std::make_unique<Ort::Env>(make_environment("tarsel"));
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(settings.optimization);
        options.SetExecutionMode(settings.execution);
        if (settings.intra_op_threads > 0) options.SetIntraOpNumThreads(settings.intra_op_threads);
        if (settings.inter_op_threads > 0) options.SetInterOpNumThreads(settings.inter_op_threads);
        // Idle pool threads would otherwise busy-wait between runs; several sessions (and the
        // rest of the program) share the cores, and a dictation tool should not burn them.
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        options.AddConfigEntry("session.inter_op.allow_spinning", "0");
        // Without the arena a run's intermediate tensors go back to the system when it ends; with
        // it, a long transcription's largest ones stay held for the life of the session.
        options.DisableCpuMemArena();
        // This C function reports failure through a status, which ThrowOnError turns into an
        // exception for the handler below. The 0 keeps the arena off for this provider too,
        // matching the option above.
        if (settings.cpu_provider) Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, 0));
        s.session_ = std::make_unique<Ort::Session>(*s.env_, file.c_str(), options);

        Ort::AllocatorWithDefaultOptions allocator;
        for (std::size_t i = 0; i < s.session_->GetInputCount(); ++i)
            s.inputs_.push_back(describe_value(s.session_->GetInputNameAllocated(i, allocator).get(),
                                               s.session_->GetInputTypeInfo(i)));
        auto names = std::make_shared<std::vector<std::string>>();
        for (std::size_t i = 0; i < s.session_->GetOutputCount(); ++i) {
            s.outputs_.push_back(describe_value(s.session_->GetOutputNameAllocated(i, allocator).get(),
                                                s.session_->GetOutputTypeInfo(i)));
            names->push_back(s.outputs_.back().name);
        }
        // Pointers are collected only once the list is complete, since a growing vector may move
        // its strings and leave earlier pointers dangling. Moving the shared pointer, or later the
        // Session, leaves the strings where they are.
        for (auto& n : *names) s.output_name_ptrs_.push_back(n.c_str());
        s.output_names_ = std::move(names);

        auto metadata = s.session_->GetModelMetadata();
        for (auto& key : metadata.GetCustomMetadataMapKeysAllocated(allocator)) {
            auto value = metadata.LookupCustomMetadataMapAllocated(key.get(), allocator);
            // A key whose lookup gives null is kept with empty text, so it still counts as present
            // in metadata_value.
            s.metadata_.emplace(key.get(), value ? value.get() : "");
        }
        return s;
    } catch (const Ort::Exception& e) {
        return sorvi::err(OrtFailure{e.what()});
    }
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const ValueInfo* Session::find_input(std::string_view name) const {
    for (auto& i : inputs_)
        if (i.name == name) return &i;
    return nullptr;
}

// Distinguishes an absent key (nothing) from one with empty text. The view points into
// `metadata_`, so it must not outlive the session.
std::optional<std::string_view> Session::metadata_value(std::string_view key) const {
    auto it = metadata_.find(key);
    if (it == metadata_.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::vector<std::string> Session::input_names() const {
    std::vector<std::string> out;
    for (auto& i : inputs_) out.push_back(i.name);
    return out;
}

std::optional<std::size_t> Session::output_index(std::string_view name) const {
    for (std::size_t i = 0; i < outputs_.size(); ++i)
        if (outputs_[i].name == name) return i;
    return std::nullopt;
}

// Requests every declared output. Input names and shapes are left for the runtime to check, and
// its refusal comes back as an OrtFailure.
sorvi::Result<RunOutputs, OrtFailure> Session::run(const RunInputs& inputs) {
    // Null entries ask the runtime to allocate the outputs itself, which suits shapes known only
    // after the run.
    std::vector<OrtValue*> raw(output_name_ptrs_.size(), nullptr);
    auto started = std::chrono::steady_clock::now();
    OrtStatus* status = Ort::GetApi().Run(*session_, nullptr, inputs.names_.data(), inputs.values_.data(),
                                          inputs.values_.size(), output_name_ptrs_.data(),
                                          output_name_ptrs_.size(), raw.data());
    // Counted before the status is examined, so failed runs add to both the time and the run
    // count.
    timing_.run_time += std::chrono::steady_clock::now() - started;
    ++timing_.runs;
    if (status) {
        Ort::Status owned(status);
        return sorvi::err(OrtFailure{owned.GetErrorMessage()});
    }
    std::vector<Ort::Value> values;
    values.reserve(raw.size());
    // Each Ort::Value takes ownership of its raw pointer. The shared name list goes along, so
    // lookups by name work even after the session is gone.
    for (OrtValue* v : raw) values.emplace_back(v);
    return RunOutputs(output_names_, std::move(values));
}

sorvi::Result<Shape, OrtFailure> tensor_shape(const Ort::Value& value) {
    try {
        // The null test comes first because IsTensor may only be asked of an existing value.
        if (!value || !value.IsTensor()) return sorvi::err(OrtFailure{"Value is not a tensor"});
        return value.GetTensorTypeAndShapeInfo().GetShape();
    } catch (const Ort::Exception& e) {
        return sorvi::err(OrtFailure{e.what()});
    }
}

namespace detail {
// The pointer is borrowed from `value` and is valid only while that value lives. The shape is a
// copy.
sorvi::Result<std::pair<const void*, Shape>, OrtFailure> tensor_data(const Ort::Value& value,
                                                                    ONNXTensorElementDataType expected) {
    try {
        if (!value || !value.IsTensor()) return sorvi::err(OrtFailure{"Value is not a tensor"});
        auto info = value.GetTensorTypeAndShapeInfo();
        // No conversion is attempted: asking for float32 from an int64 tensor fails with both
        // names in the text. This check is what makes the cast in tensor_view valid.
        if (info.GetElementType() != expected)
            return sorvi::err(OrtFailure{fmt::format("Cannot extract a tensor of {} from a tensor of {}",
                                                     element_type_name(expected),
                                                     element_type_name(info.GetElementType()))});
        return std::pair<const void*, Shape>(value.GetTensorRawData(), info.GetShape());
    } catch (const Ort::Exception& e) {
        return sorvi::err(OrtFailure{e.what()});
    }
}
}  // namespace detail

sorvi::Result<Ort::Value, OrtFailure> zero_tensor_f32(const Shape& shape) {
    // Outside the try block, so a negative dimension throws InvariantViolation instead of
    // returning an OrtFailure.
    std::size_t count = element_count(shape);
    try {
        Ort::AllocatorWithDefaultOptions allocator;
        auto value = Ort::Value::CreateTensor<float>(allocator, shape.data(), shape.size());
        // The allocator hands out uninitialised memory, so the zeros must be written explicitly.
        if (count) std::fill_n(value.GetTensorMutableData<float>(), count, 0.0f);
        return value;
    } catch (const Ort::Exception& e) {
        return sorvi::err(OrtFailure{e.what()});
    }
}

ModelFile prefer_quantized(const std::filesystem::path& dir, std::string_view stem) {
    std::error_code ec;
    auto quantized = dir / (std::string(stem) + ".int8.onnx");
    // With an error code the check does not throw; a folder that cannot be examined counts as
    // having no 8-bit file. The fallback path is returned without checking that it exists, so
    // callers must handle its absence.
    if (std::filesystem::exists(quantized, ec)) return {quantized, true};
    return {dir / (std::string(stem) + ".onnx"), false};
}

}  // namespace tarsel
