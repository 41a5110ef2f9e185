/*
 * Loads a voice-activity model into ONNX Runtime and runs it frame by frame. Creation checks the
 * model's input and output names and how it declares the sample rate, so that a wrong model is
 * refused before audio arrives. Each compute call feeds the samples with the state the previous
 * call stored, then stores the new state for the next. A session therefore serves one audio
 * stream, with frames in order and one call at a time.
 */
#include "audio_toolkit/vad/vad_session.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "tarsel/environment.hpp"

namespace sorvi::audio_toolkit {

namespace {
// The order matters: compute builds its tensors in this order, and Run pairs names with tensors by
// position. The outputs are likewise read by index.
constexpr std::array<const char*, 4> kInputs = {"input", "sr", "h", "c"};
constexpr std::array<const char*, 3> kOutputs = {"output", "hn", "cn"};
// Has to equal the product of kStateShape, 128 values, since the tensors are created from both.
constexpr std::size_t kStateSize = 2 * 1 * 64;
constexpr std::array<std::int64_t, 3> kStateShape = {2, 1, 64};
}  // namespace

// The environment is declared before the session, so it is built first and destroyed last, as the
// session depends on it.
struct VadSession::Impl {
    Ort::Env env = tarsel::make_environment("sorvi_vad");
    Ort::Session session{nullptr};
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // Zeroed, which is the state the first frame starts from.
    std::array<float, kStateSize> h{};
    std::array<float, kStateSize> c{};
    // Kept as a member because the "sr" tensor points at it instead of holding a copy.
    std::int64_t sample_rate = 0;
    // Version 4 exports declare "sr" as a scalar; others as a one-element vector.
    std::size_t sr_rank = 1;
    std::vector<float> input;
};

VadSession::VadSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because they need the complete Impl,
// which the header only declares.
VadSession::VadSession(VadSession&&) noexcept = default;
VadSession& VadSession::operator=(VadSession&&) noexcept = default;
VadSession::~VadSession() = default;

Result<VadSession> VadSession::create(const std::filesystem::path& model_path, std::int64_t sample_rate) {
    // ONNX Runtime's C++ interface reports failures by throwing; the catch turns them into an
    // error result.
    try {
        auto impl = std::make_unique<Impl>();
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
        impl->session = Ort::Session(impl->env, model_path.c_str(), options);

        Ort::AllocatorWithDefaultOptions allocator;
        std::vector<std::string> inputs, outputs;
        for (std::size_t i = 0; i < impl->session.GetInputCount(); ++i)
            inputs.emplace_back(impl->session.GetInputNameAllocated(i, allocator).get());
        for (std::size_t i = 0; i < impl->session.GetOutputCount(); ++i)
            outputs.emplace_back(impl->session.GetOutputNameAllocated(i, allocator).get());
        for (const char* name : kInputs)
            if (std::find(inputs.begin(), inputs.end(), name) == inputs.end())
                return err(fmt::format("the model has no input \"{}\"", name));
        for (const char* name : kOutputs)
            if (std::find(outputs.begin(), outputs.end(), name) == outputs.end())
                return err(fmt::format("the model has no output \"{}\"", name));
        // The search can't fail, as the loop over kInputs has already found "sr".
        const auto sr_index = static_cast<std::size_t>(std::find(inputs.begin(), inputs.end(), "sr") - inputs.begin());
        impl->sr_rank = impl->session.GetInputTypeInfo(sr_index).GetTensorTypeAndShapeInfo().GetDimensionsCount();
        // Rank 0 is a scalar and rank 1 a vector; compute passes this rank on as the number of
        // dimensions.
        if (impl->sr_rank > 1) return err(fmt::format("the model's input \"sr\" has rank {}", impl->sr_rank));
        impl->sample_rate = sample_rate;
        return VadSession(std::move(impl));
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

Result<VadResult> VadSession::compute(std::span<const float> samples) {
    auto& s = *impl_;
    try {
        // Copied because the tensor needs a mutable pointer and the caller's samples are const.
        // The vector keeps its capacity, so frames of equal size reuse the storage.
        s.input.assign(samples.begin(), samples.end());
        const std::array<std::int64_t, 2> input_shape = {1, static_cast<std::int64_t>(samples.size())};
        const std::array<std::int64_t, 1> sr_shape = {1};
        // These tensors borrow the memory they are given, so the buffers must stay in place until
        // Run returns. With rank 0 the shape of "sr" has no dimensions, which still describes
        // exactly one value.
        std::array<Ort::Value, 4> inputs = {
            Ort::Value::CreateTensor<float>(s.memory, s.input.data(), s.input.size(), input_shape.data(),
                                            input_shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(s.memory, &s.sample_rate, 1, sr_shape.data(), s.sr_rank),
            Ort::Value::CreateTensor<float>(s.memory, s.h.data(), s.h.size(), kStateShape.data(), kStateShape.size()),
            Ort::Value::CreateTensor<float>(s.memory, s.c.data(), s.c.size(), kStateShape.data(), kStateShape.size()),
        };
        auto outputs = s.session.Run(Ort::RunOptions{nullptr}, kInputs.data(), inputs.data(), inputs.size(),
                                     kOutputs.data(), kOutputs.size());
        if (outputs.size() != kOutputs.size()) return err("the model returned too few outputs");
        const auto count = [](const Ort::Value& v) { return v.GetTensorTypeAndShapeInfo().GetElementCount(); };
        if (count(outputs[0]) < 1) return err("the model's output \"output\" is empty");
        // Checked before the copies below, which read exactly 128 values from each output.
        if (count(outputs[1]) != kStateSize || count(outputs[2]) != kStateSize)
            return err(fmt::format("the model's state has {} and {} values, expected {}", count(outputs[1]),
                                   count(outputs[2]), kStateSize));
        const float probability = outputs[0].GetTensorData<float>()[0];
        // The state is replaced only after all the checks pass, so a call that fails before this
        // leaves the next frame to continue from the last good state.
        std::copy_n(outputs[1].GetTensorData<float>(), kStateSize, s.h.begin());
        std::copy_n(outputs[2].GetTensorData<float>(), kStateSize, s.c.begin());
        return VadResult{probability};
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

}  // namespace sorvi::audio_toolkit
