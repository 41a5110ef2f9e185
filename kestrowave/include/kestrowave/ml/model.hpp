#pragma once
// The compiled-model layer: feature providers, prediction options with output backings, the
// configuration a model is loaded with, and the model interface the recogniser drives. A
// compiled model folder ("<Name>.mlmodelc") holds "model.onnx", run by ONNX Runtime on the CPU.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrowave/error.hpp"
#include "kestrowave/ml/multi_array.hpp"

namespace tarsel {
class Session;
struct SessionTiming;
}  // namespace tarsel

namespace kestrowave {

class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    virtual std::vector<std::string> featureNames() const = 0;
    // The multi-array of a feature, or nullptr when there is none by that name.
    virtual ArrayRef featureValue(std::string_view name) const = 0;
};

class DictionaryFeatureProvider final : public FeatureProvider {
public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(std::map<std::string, ArrayRef, std::less<>> features)
        : features_(std::move(features)) {}
    std::vector<std::string> featureNames() const override;
    ArrayRef featureValue(std::string_view name) const override;
    void set(const std::string& name, ArrayRef value) { features_[name] = std::move(value); }

private:
    std::map<std::string, ArrayRef, std::less<>> features_;
};

struct PredictionOptions {
    // Arrays the named outputs are written into; a prediction returns these same objects.
    std::map<std::string, ArrayRef, std::less<>> outputBackings;
};

// Kept for the load log lines: every model runs on ONNX Runtime's CPU provider.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };
std::string compute_units_name(ComputeUnits units);

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    // ONNX Runtime intra-op threads; 0 leaves its default. The per-step decoder and joint use 1.
    int intraOpThreads = 0;
};

struct FeatureDescription {
    std::string name;
    MultiArrayDataType type = MultiArrayDataType::float32;
    bool supported = true;  // false for an element type no multi-array carries
    std::string type_name;  // the model's own element type name ("int64", ...)
    Shape shape;            // -1 where a dimension is symbolic
};

class Model {
public:
    virtual ~Model() = default;
    virtual const std::vector<FeatureDescription>& inputDescriptions() const = 0;
    std::vector<std::string> inputNames() const;
    // Runs the model. Each output named in `options.outputBackings` is copied into its backing
    // and returned as that same array object.
    virtual Result<std::shared_ptr<FeatureProvider>> prediction(const FeatureProvider& input,
                                                                const PredictionOptions& options) = 0;
};

using ModelRef = std::shared_ptr<Model>;

class CompiledModel final : public Model {
public:
    // Loads "<folder>/model.onnx". Refuses a folder without one, a model whose external data
    // lies outside the folder, and anything ONNX Runtime cannot open.
    static Result<std::shared_ptr<CompiledModel>> load(const std::filesystem::path& folder,
                                                       const ModelConfiguration& configuration = {});
    ~CompiledModel() override;

    const std::vector<FeatureDescription>& inputDescriptions() const override { return inputs_; }
    Result<std::shared_ptr<FeatureProvider>> prediction(const FeatureProvider& input,
                                                        const PredictionOptions& options) override;
    const std::filesystem::path& folder() const { return folder_; }
    // Time spent inside ONNX Runtime's run calls so far.
    const tarsel::SessionTiming& timing() const;

private:
    CompiledModel() = default;
    std::filesystem::path folder_;
    std::unique_ptr<tarsel::Session> session_;
    std::vector<FeatureDescription> inputs_;
};

// Checks that every tensor of the ONNX model `bytes` whose data lies in an external file names a
// relative file inside `folder`. Returns the offending location in the error text.
Status check_external_data(const std::string& bytes, const std::filesystem::path& folder);

}  // namespace kestrowave
