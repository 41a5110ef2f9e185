#pragma once
// Scripted stand-ins for the four models of the transducer engine. The fake encoder output holds
// the frame index in hidden value 0 of every frame, the fake prediction network projects the
// token it was given (and counts its runs in the hidden state), and the fake joint network
// answers from a script keyed by frame, so a test states what the joint decides where.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrowave/asr/asr_manager.hpp"
#include "kestrowave/ml/model.hpp"

namespace kestrowave::testing {

inline ArrayRef array_of(Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
    return MultiArray::make(std::move(shape), type).value();
}

// An encoder output [1, 1024, frames] (or frame-major) whose frame t carries t in hidden value 0.
inline ArrayRef encoder_output(std::int64_t frames, bool frameMajor = false) {
    ArrayRef a = frameMajor ? array_of({1, frames, 1024}) : array_of({1, 1024, frames});
    float* d = a->data_as<float>();
    for (std::int64_t t = 0; t < frames; ++t) {
        if (frameMajor)
            for (std::int64_t h = 0; h < 1024; ++h) d[t * 1024 + h] = static_cast<float>(t) + static_cast<float>(h) * 1e-4f;
        else
            for (std::int64_t h = 0; h < 1024; ++h) d[h * frames + t] = static_cast<float>(t) + static_cast<float>(h) * 1e-4f;
    }
    return a;
}

class FakeModel : public Model {
public:
    explicit FakeModel(std::vector<FeatureDescription> inputs) : inputs_(std::move(inputs)) {}
    const std::vector<FeatureDescription>& inputDescriptions() const override { return inputs_; }
    int runs = 0;

protected:
    std::vector<FeatureDescription> inputs_;
};

// Writes `value` into the backing named `name` when there is one, else into a new array.
inline ArrayRef output_array(const PredictionOptions& options, const std::string& name, Shape shape,
                             MultiArrayDataType type) {
    auto it = options.outputBackings.find(name);
    if (it != options.outputBackings.end()) return it->second;
    return array_of(std::move(shape), type);
}

class FakeDecoder : public FakeModel {
public:
    FakeDecoder()
        : FakeModel({{"targets", MultiArrayDataType::int32, true, "int32", {1, 1}},
                     {"target_length", MultiArrayDataType::int32, true, "int32", {1}},
                     {"h_in", MultiArrayDataType::float32, true, "float32", {2, 1, 640}},
                     {"c_in", MultiArrayDataType::float32, true, "float32", {2, 1, 640}}}) {}

    Shape projectionShape{1, 640, 1};
    bool emitProjection = true;
    std::vector<std::int64_t> tokens;  // every token run on, in order

    Result<std::shared_ptr<FeatureProvider>> prediction(const FeatureProvider& in, const PredictionOptions& options) override {
        ++runs;
        auto token = static_cast<std::int64_t>(in.featureValue("targets")->get(0));
        tokens.push_back(token);
        ArrayRef h = in.featureValue("h_in");
        ArrayRef c = in.featureValue("c_in");
        ArrayRef hOut = output_array(options, "h_out", {2, 1, 640}, MultiArrayDataType::float32);
        ArrayRef cOut = output_array(options, "c_out", {2, 1, 640}, MultiArrayDataType::float32);
        std::vector<float> hv(1280), cv(1280);
        for (int i = 0; i < 1280; ++i) {
            hv[i] = static_cast<float>(h->get(i)) + 1.0f;
            cv[i] = static_cast<float>(c->get(i));
        }
        for (int i = 0; i < 1280; ++i) {
            hOut->set(i, hv[i]);
            cOut->set(i, cv[i]);
        }
        auto out = std::make_shared<DictionaryFeatureProvider>();
        out->set("h_out", hOut);
        out->set("c_out", cOut);
        if (emitProjection) {
            ArrayRef p = array_of(projectionShape);
            for (std::int64_t i = 0; i < p->count(); ++i) p->set(i, static_cast<double>(token));
            out->set("decoder", p);
        }
        return std::shared_ptr<FeatureProvider>(out);
    }
};

struct JointAnswer {
    std::int64_t token;
    float probability = 0.9f;
    std::int32_t durationClass = 1;
};

class FakeJoint : public FakeModel {
public:
    FakeJoint()
        : FakeModel({{"encoder_step", MultiArrayDataType::float32, true, "float32", {1, 1024, 1}},
                     {"decoder_step", MultiArrayDataType::float32, true, "float32", {1, 640, 1}}}) {}

    // Answers per frame, taken in order; a frame with no answer left gives blank with class 1.
    std::map<std::int64_t, std::vector<JointAnswer>> script;
    std::int64_t blank = 8192;
    std::vector<std::int64_t> frames;       // frames the joint ran at
    std::vector<std::int64_t> projections;  // decoder-step value 0 of each run
    bool dropDuration = false;
    std::int64_t probabilityCount = 1;

    Result<std::shared_ptr<FeatureProvider>> prediction(const FeatureProvider& in, const PredictionOptions& options) override {
        ++runs;
        auto frame = static_cast<std::int64_t>(in.featureValue("encoder_step")->get(0) + 0.5);
        frames.push_back(frame);
        projections.push_back(static_cast<std::int64_t>(in.featureValue("decoder_step")->get(0)));
        JointAnswer answer{blank, 0.5f, 1};
        auto& queue = script[frame];
        if (!queue.empty()) {
            answer = queue.front();
            queue.erase(queue.begin());
        }
        auto out = std::make_shared<DictionaryFeatureProvider>();
        ArrayRef id = output_array(options, "token_id", {1, 1, 1}, MultiArrayDataType::int32);
        id->set(0, static_cast<double>(answer.token));
        out->set("token_id", id);
        ArrayRef prob = probabilityCount == 1 ? output_array(options, "token_prob", {1, 1, 1}, MultiArrayDataType::float32)
                                              : array_of({1, 1, probabilityCount});
        prob->set(0, answer.probability);
        out->set("token_prob", prob);
        if (!dropDuration) {
            ArrayRef d = output_array(options, "duration", {1, 1, 1}, MultiArrayDataType::int32);
            d->set(0, answer.durationClass);
            out->set("duration", d);
        }
        return std::shared_ptr<FeatureProvider>(out);
    }
};

}  // namespace kestrowave::testing
