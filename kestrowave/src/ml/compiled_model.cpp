/*
 * Loads an ONNX model from a folder and runs it behind an interface of named arrays. Loading walks
 * the protocol-buffer bytes of model.onnx to find external-data paths that leave the folder, then
 * opens an ONNX Runtime session and records the name, shape and type of each input. A prediction
 * checks the given arrays against those records, passes them to the session by pointer or as
 * packed copies, and copies the tensor outputs into new arrays or into backings supplied by the
 * caller. Array memory therefore has to stay alive until the run has ended.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kestrowave/ml/model.hpp"
#include "tarsel/session.hpp"

namespace kestrowave {
namespace {

constexpr const char* kDomain = "CompiledModel";

Error model_error(std::string text) { return Error{kDomain, 1, std::move(text)}; }

// Types without an array counterpart give nullopt. That includes int64, which prediction narrows
// for outputs but refuses for inputs.
std::optional<MultiArrayDataType> array_type_of(ONNXTensorElementDataType element) {
    switch (element) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return MultiArrayDataType::float32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return MultiArrayDataType::float16;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return MultiArrayDataType::float64;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return MultiArrayDataType::int32;
        default: return std::nullopt;
    }
}

ONNXTensorElementDataType element_of(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
        case MultiArrayDataType::float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
        case MultiArrayDataType::float64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
        case MultiArrayDataType::int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    }
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// Created on first use and shared by later calls; C++ makes the initialisation of a local static
// thread-safe.
const OrtMemoryInfo* cpu_memory() {
    static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return info;
}

// ---- a minimal protocol-buffer reader, enough to find external-data locations

struct Reader {
    // The unread bytes are [p, end), and reading moves p forward, so a Reader is walked once. It
    // borrows the buffer, which must outlive it and the sub-readers cut from it.
    const unsigned char* p;
    const unsigned char* end;

    // Each byte carries seven bits, lowest group first, and its top bit says that more follow:
    // 0xAC 0x02 is 44 + (2 << 7) = 300. Fails if the input ends inside a number or a tenth byte
    // still asks for more.
    bool varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64 && p < end; shift += 7) {
            unsigned char b = *p++;
            out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    // Calls f(field, sub_reader) for every length-delimited field; skips the others.
    template <typename F>
    bool fields(F&& f) {
        while (p < end) {
            std::uint64_t key = 0;
            if (!varint(key)) return false;
            // The key packs the field number above a three-bit wire type: 0x6A is 106, so field 13
            // with type 2.
            std::uint64_t field = key >> 3;
            switch (key & 7) {
                case 0: {
                    std::uint64_t v;
                    if (!varint(v)) return false;
                    break;
                }
                case 1:
                    if (end - p < 8) return false;
                    p += 8;
                    break;
                case 5:
                    if (end - p < 4) return false;
                    p += 4;
                    break;
                case 2: {
                    std::uint64_t len = 0;
                    // The length is compared with the bytes left before it is added to p, so a
                    // false length cannot form a pointer past end.
                    if (!varint(len) || len > static_cast<std::uint64_t>(end - p)) return false;
                    Reader sub{p, p + len};
                    // Stepping over the field first keeps this reader in place however much of sub
                    // the callback consumes.
                    p += len;
                    // A false from the callback ends this walk too, so a failure deep in the tree
                    // travels up to the outermost call.
                    if (!f(field, sub)) return false;
                    break;
                }
                // Group markers and undefined wire types count as a parse failure.
                default: return false;
            }
        }
        return true;
    }
    std::string text() const { return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)); }
};

// Descends through the messages of an ONNX model, using the field numbers of the ONNX schema, and
// looks at the external-data entries of the tensors it reaches. The walkers return whether the
// bytes could be parsed; the verdict on locations is kept apart in bad, where a non-empty text
// means that one was refused.
struct ExternalCheck {
    std::filesystem::path folder;
    std::string bad;
    int depth = 0;

    bool location_ok(const std::string& location) {
        std::filesystem::path rel(location);
        if (location.empty() || rel.is_absolute() || location.find('\0') != std::string::npos) return false;
        // Refuses a parent step anywhere in the path, even in "a/../b", which would stay inside
        // the folder.
        for (auto& part : rel)
            if (part == "..") return false;
        std::error_code ec;
        // Both paths are resolved through symbolic links as far as they exist, so a link in the
        // folder that leads elsewhere is judged by its target.
        auto base = std::filesystem::weakly_canonical(folder, ec);
        if (ec) return false;
        auto full = std::filesystem::weakly_canonical(folder / rel, ec);
        if (ec) return false;
        // Compares whole path components, and the location is inside when base is used up. With
        // base /m/a, /m/a/w.bin passes and /m/ab/w.bin does not, although a plain text prefix
        // would match both.
        auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
        return b == base.end();
    }
    bool tensor(Reader r) {
        return r.fields([&](std::uint64_t field, Reader sub) {
            if (field != 13) return true;  // external_data entries
            std::string key, value;
            bool ok = sub.fields([&](std::uint64_t f, Reader s) {
                if (f == 1) key = s.text();
                if (f == 2) value = s.text();
                return true;
            });
            // Judged after the entry has been read in full, because key and value may come in
            // either order. Entries with other keys pass through, and the first location recorded
            // is the one reported.
            if (ok && key == "location" && bad.empty() && !location_ok(value)) bad = value;
            return ok;
        });
    }
    bool sparse(Reader r) {
        // Fields 1 and 2 are the values and the indices, both stored as ordinary tensors.
        return r.fields([&](std::uint64_t field, Reader sub) { return (field == 1 || field == 2) ? tensor(sub) : true; });
    }
    bool attribute(Reader r) {
        return r.fields([&](std::uint64_t field, Reader sub) {
            // Each pair is the single and the repeated form of a kind: tensors, subgraphs, sparse
            // tensors. Subgraphs lead back into graph(), which is how tensors in the body of a
            // loop or a branch are reached.
            if (field == 5 || field == 10) return tensor(sub);
            if (field == 6 || field == 11) return graph(sub);
            if (field == 22 || field == 23) return sparse(sub);
            return true;
        });
    }
    bool node(Reader r) {
        return r.fields([&](std::uint64_t field, Reader sub) { return field == 5 ? attribute(sub) : true; });
    }
    bool graph(Reader r) {
        // Graphs can nest through node attributes, so this bounds the recursion and with it the
        // stack. The 65th level makes the walk fail.
        if (++depth > 64) return false;
        bool ok = r.fields([&](std::uint64_t field, Reader sub) {
            // Field 1 holds nodes, 5 the initializers and 15 the sparse initializers.
            if (field == 1) return node(sub);
            if (field == 5) return tensor(sub);
            if (field == 15) return sparse(sub);
            return true;
        });
        --depth;
        return ok;
    }
    bool function(Reader r) {
        return r.fields([&](std::uint64_t field, Reader sub) { return field == 7 ? node(sub) : true; });
    }
    bool model(Reader r) {
        return r.fields([&](std::uint64_t field, Reader sub) {
            // Besides the main graph, a model can carry local functions in field 25, whose nodes
            // have attributes of their own.
            if (field == 7) return graph(sub);
            if (field == 25) return function(sub);
            return true;
        });
    }
};

// Wraps a dense array's own memory without copying, so the returned value borrows from the array,
// or from scratch for a strided one. Both must outlive the run. The caller has already matched the
// data type.
Result<Ort::Value> input_value(const FeatureDescription& described, const MultiArray& array,
                               std::vector<std::vector<unsigned char>>& scratch) {
    // The runtime's call takes a non-const pointer even for inputs.
    auto* data = const_cast<void*>(array.data());
    std::size_t bytes = static_cast<std::size_t>(array.count()) * data_type_size(array.dataType());
    if (!array.is_dense()) {
        // ONNX Runtime reads dense tensors only; strided arrays are packed into a scratch copy.
        scratch.emplace_back(std::max<std::size_t>(bytes, 1));
        copy_to_dense(array, scratch.back().data());
        data = scratch.back().data();
    }
    OrtValue* value = nullptr;
    const Shape& shape = array.shape();
    // With no elements there is nothing to point at, so the runtime allocates an empty tensor of
    // the same shape.
    if (array.count() == 0) {
        Ort::AllocatorWithDefaultOptions allocator;
        return Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), element_of(array.dataType()));
    }
    // The C call hands back a status, which can become a Result, where the C++ wrapper would
    // throw.
    if (OrtStatus* status = Ort::GetApi().CreateTensorWithDataAsOrtValue(
            cpu_memory(), data, bytes, shape.data(), shape.size(), element_of(array.dataType()), &value)) {
        // Takes ownership of the raw status, which is released once its message has been copied
        // into the error.
        Ort::Status owned(status);
        return err(model_error(fmt::format("Model input \"{}\" could not be passed: {}", described.name,
                                           owned.GetErrorMessage())));
    }
    return Ort::Value(value);
}

}  // namespace

std::string compute_units_name(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

std::vector<std::string> DictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> out;
    for (auto& [name, _] : features_) out.push_back(name);
    return out;
}

// An unknown name gives a null reference, not an error; prediction relies on this to report a
// missing input.
ArrayRef DictionaryFeatureProvider::featureValue(std::string_view name) const {
    auto it = features_.find(name);
    return it == features_.end() ? nullptr : it->second;
}

std::vector<std::string> Model::inputNames() const {
    std::vector<std::string> out;
    for (auto& d : inputDescriptions()) out.push_back(d.name);
    return out;
}

// Parses the bytes in place, so the string must stay unchanged during the call. The only error it
// returns is for a refused location.
Status check_external_data(const std::string& bytes, const std::filesystem::path& folder) {
    ExternalCheck check{folder, {}, 0};
    Reader reader{reinterpret_cast<const unsigned char*>(bytes.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
    // A file that does not parse is left to ONNX Runtime, which refuses it with its own text.
    (void)check.model(reader);
    if (!check.bad.empty())
        return err(model_error(fmt::format("Model external data \"{}\" lies outside the model folder", check.bad)));
    return {};
}

Result<std::shared_ptr<CompiledModel>> CompiledModel::load(const std::filesystem::path& folder,
                                                           const ModelConfiguration& configuration) {
    auto file = folder / "model.onnx";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return err(model_error(fmt::format("Compiled model \"{}\" has no model.onnx", folder.string())));
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // Catches a file that could not be opened. An empty file passes here and gets its own
        // message below.
        if (!in && !in.eof()) return err(model_error(fmt::format("Cannot read \"{}\"", file.string())));
        bytes = buffer.str();
    }
    if (bytes.empty()) return err(model_error(fmt::format("Model file \"{}\" is empty", file.string())));
    // Has to come before the session is opened, since opening is when ONNX Runtime follows the
    // external-data paths.
    if (auto checked = check_external_data(bytes, folder); !checked) return err(checked.error());

    tarsel::SessionSettings settings;
    settings.cpu_provider = true;
    // A positive count also selects sequential execution, so operators run one after another and
    // the threads serve only the work inside one operator. Zero keeps the defaults of
    // SessionSettings.
    if (configuration.intraOpThreads > 0) {
        settings.intra_op_threads = configuration.intraOpThreads;
        settings.execution = ORT_SEQUENTIAL;
    }
    auto session = tarsel::Session::open(file, settings);
    if (!session)
        return err(model_error(fmt::format("Failed to load model \"{}\": {}", file.string(), session.error().message)));

    auto model = std::shared_ptr<CompiledModel>(new CompiledModel());
    model->folder_ = folder;
    model->session_ = std::make_unique<tarsel::Session>(std::move(session.value()));
    for (auto& info : model->session_->inputs()) {
        FeatureDescription d;
        d.name = info.name;
        d.shape = info.dims;
        d.type_name = std::string(tarsel::element_type_name(info.element));
        // An input of an unsupported type does not fail the load. It is recorded with its type
        // name, and prediction refuses it; type has meaning only when supported is true.
        auto type = info.is_tensor() ? array_type_of(info.element) : std::nullopt;
        d.supported = type.has_value();
        if (type) d.type = *type;
        model->inputs_.push_back(std::move(d));
    }
    return model;
}

CompiledModel::~CompiledModel() = default;

const tarsel::SessionTiming& CompiledModel::timing() const { return session_->timing(); }

// Checks and wraps the inputs in the model's order, runs, then copies the outputs one by one.
// Features the model does not declare are ignored. If a later output fails, backings of earlier
// outputs have already been overwritten.
Result<std::shared_ptr<FeatureProvider>> CompiledModel::prediction(const FeatureProvider& input,
                                                                   const PredictionOptions& options) {
    tarsel::RunInputs inputs(inputs_.size());
    // Lives until the function returns, because packed inputs point into it during the run.
    std::vector<std::vector<unsigned char>> scratch;
    scratch.reserve(inputs_.size());
    for (auto& described : inputs_) {
        // This reference is dropped at the end of the iteration while the value built from it
        // still points at the memory, so the provider must hold its arrays until the run is over.
        ArrayRef array = input.featureValue(described.name);
        if (!array)
            return err(model_error(fmt::format("Model input \"{}\" is missing", described.name)));
        if (!described.supported)
            return err(model_error(fmt::format("Model input \"{}\" has unsupported type {}", described.name,
                                               described.type_name)));
        // Types must match exactly, as nothing is converted. The shape is not compared here.
        if (array->dataType() != described.type)
            return err(model_error(fmt::format("Model input \"{}\" expects {} but was given {}", described.name,
                                               data_type_name(described.type), data_type_name(array->dataType()))));
        auto value = input_value(described, *array, scratch);
        if (!value) return err(value.error());
        inputs.own(described.name.c_str(), std::move(value.value()));
    }
    auto run = session_->run(inputs);
    if (!run) return err(model_error(fmt::format("Model prediction failed: {}", run.error().message)));

    auto out = std::make_shared<DictionaryFeatureProvider>();
    const auto& outputs = session_->outputs();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string& name = outputs[i].name;
        Ort::Value& value = run->at(i);
        // Absent and non-tensor outputs are left out of the result, so asking for them by name
        // gives null.
        if (!value || !value.IsTensor()) continue;
        auto info = value.GetTensorTypeAndShapeInfo();
        Shape shape = info.GetShape();
        auto element = info.GetElementType();
        // Arrays offer no int64 mapping, so such outputs are delivered as int32. This presumes
        // values that fit, such as token ids or lengths.
        bool narrow = element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
        auto type = narrow ? std::optional(MultiArrayDataType::int32) : array_type_of(element);
        if (!type)
            return err(model_error(fmt::format("Model output \"{}\" has unsupported type {}", name,
                                               tarsel::element_type_name(element))));
        std::size_t count = info.GetElementCount();
        const void* source = value.GetTensorRawData();
        std::vector<std::int32_t> narrowed;
        if (narrow) {
            const auto* wide = static_cast<const std::int64_t*>(source);
            narrowed.assign(wide, wide + count);
            source = narrowed.data();
        }
        ArrayRef target;
        if (auto backing = options.outputBackings.find(name); backing != options.outputBackings.end() && backing->second) {
            target = backing->second;
            // Type and element count must agree, but not the shape: an output of {1, 640} may go
            // into a backing of {640}, which keeps its own shape and strides.
            if (target->dataType() != *type || static_cast<std::size_t>(target->count()) != count)
                return err(model_error(fmt::format("Output backing of \"{}\" is {} {} but the model produced {} {}",
                                                   name, data_type_name(target->dataType()),
                                                   format_list(target->shape()), data_type_name(*type),
                                                   format_list(shape))));
        } else {
            auto made = MultiArray::make(shape, *type);
            if (!made) return err(made.error());
            target = std::move(made.value());
        }
        // Copied after the run, never bound as output memory: a backing may be the very array
        // an input was read from.
        copy_from_dense(source, *target);
        // A backing is itself stored as the output, so the caller reads the result from the same
        // array object it supplied.
        out->set(name, std::move(target));
    }
    return std::shared_ptr<FeatureProvider>(std::move(out));
}

}  // namespace kestrowave
