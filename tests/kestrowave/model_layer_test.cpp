#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrowave/ml/aligned.hpp"
#include "kestrowave/ml/model.hpp"
#include "kestrowave/engine_fakes.hpp"

namespace kestrowave {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& repo, const std::string& model) {
    return fs::path(SORVI_FIXTURE_DIR) / "kestrowave" / repo / (model + ".mlmodelc");
}

std::shared_ptr<CompiledModel> load(const std::string& repo, const std::string& model) {
    auto loaded = CompiledModel::load(fixture(repo, model));
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().description);
    return loaded ? loaded.value() : nullptr;
}

// ---- arrays

TEST(AlignedArrays, StridesAndSizes) {
    struct Case {
        Shape shape;
        MultiArrayDataType type;
        Shape strides;
        std::int64_t bytes;
    };
    std::vector<Case> cases{
        {{1, 1, 1}, MultiArrayDataType::float32, {16, 16, 1}, 64},
        {{3}, MultiArrayDataType::float32, {1}, 64},
        {{1, 17}, MultiArrayDataType::float16, {32, 1}, 64},
        {{1, 33}, MultiArrayDataType::float64, {48, 1}, 384},
        {{2, 1, 640}, MultiArrayDataType::float32, {640, 640, 1}, 5120},
        {{1, 1024, 1}, MultiArrayDataType::float32, {16384, 16, 1}, 65536},
        {{1, 640, 1}, MultiArrayDataType::float32, {10240, 16, 1}, 40960},
        {{1, 240000}, MultiArrayDataType::float32, {240000, 1}, 960000},
        {{1}, MultiArrayDataType::int32, {1}, 64},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(k.shape), k.strides) << format_list(k.shape);
        auto a = ANEOptimizer::createANEAlignedArray(k.shape, k.type);
        ASSERT_TRUE(a);
        EXPECT_EQ(a.value()->strides(), k.strides);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.value()->data()) % 64, 0u);
        std::int64_t elements = k.strides[0] * k.shape[0];
        std::int64_t bytes = std::max<std::int64_t>(64, (elements * static_cast<std::int64_t>(ANEMemoryUtils::getElementSize(k.type)) + 63) / 64 * 64);
        EXPECT_EQ(bytes, k.bytes) << format_list(k.shape);
    }
    EXPECT_TRUE(ANEMemoryUtils::calculateOptimalStrides({}).empty());
}

TEST(AlignedArrays, AnImpossibleAllocationFailsWithItsText) {
    Shape huge{std::int64_t{1} << 40, std::int64_t{1} << 20};
    auto plain = ANEMemoryUtils::createAlignedArray(huge, MultiArrayDataType::float32, false);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code, static_cast<std::int64_t>(ANEMemoryError::allocationFailed));
    auto ane = ANEOptimizer::createANEAlignedArray(huge, MultiArrayDataType::float32);
    ASSERT_FALSE(ane);
    EXPECT_EQ(ane.error().domain, "ANEOptimizer");
    EXPECT_EQ(ane.error().code, -1);
    EXPECT_EQ(ane.error().description, "Failed to allocate ANE-aligned memory");
}

TEST(MultiArrays, StridedCopiesKeepLogicalOrder) {
    auto strided = ANEOptimizer::createANEAlignedArray({2, 3}, MultiArrayDataType::float32).value();
    std::vector<float> dense{1, 2, 3, 4, 5, 6};
    copy_from_dense(dense.data(), *strided);
    EXPECT_EQ(strided->strides(), (Shape{16, 1}));
    EXPECT_EQ(strided->data_as<float>()[16], 4.0f);
    std::vector<float> back(6);
    copy_to_dense(*strided, back.data());
    EXPECT_EQ(back, dense);
    EXPECT_EQ(strided->get(4), 5.0);
}

// ---- compiled models

TEST(CompiledModel, DescribesInputsAndRunsWithStridedInputs) {
    auto joint = load("parakeet-tdt-0.6b-v3-coreml", "JointDecision");
    ASSERT_TRUE(joint);
    EXPECT_EQ(joint->inputNames(), (std::vector<std::string>{"encoder_step", "decoder_step"}));
    // Aligned arrays with values 16 elements apart must reach the graph packed.
    auto enc = ANEOptimizer::createANEAlignedArray({1, 1024, 1}, MultiArrayDataType::float32).value();
    auto dec = ANEOptimizer::createANEAlignedArray({1, 640, 1}, MultiArrayDataType::float32).value();
    for (int i = 0; i < 1024; ++i) enc->set(i, i == 0 ? 12.0 : 99.0);
    for (int i = 0; i < 640; ++i) dec->set(i, 1.0);
    DictionaryFeatureProvider in;
    in.set("encoder_step", enc);
    in.set("decoder_step", dec);
    auto out = joint->prediction(in, {});
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(out.value()->featureValue("token_id")->get(0), 12.0);
    EXPECT_FLOAT_EQ(static_cast<float>(out.value()->featureValue("token_prob")->get(0)), 0.9f);
    EXPECT_EQ(out.value()->featureValue("duration")->dataType(), MultiArrayDataType::int32);
}

TEST(CompiledModel, OutputsGoIntoTheirBackingsWhichComeBackAsTheSameObjects) {
    auto decoder = load("parakeet-tdt-0.6b-v3-coreml", "Decoder");
    ASSERT_TRUE(decoder);
    auto h = ANEOptimizer::createANEAlignedArray({2, 1, 640}, MultiArrayDataType::float32).value();
    auto c = ANEOptimizer::createANEAlignedArray({2, 1, 640}, MultiArrayDataType::float32).value();
    for (int i = 0; i < 1280; ++i) {
        h->set(i, 2.0);
        c->set(i, 3.0);
    }
    auto targets = testing::array_of({1, 1}, MultiArrayDataType::int32);
    targets->set(0, 42);
    auto length = testing::array_of({1}, MultiArrayDataType::int32);
    length->set(0, 1);
    DictionaryFeatureProvider in;
    in.set("targets", targets);
    in.set("target_length", length);
    in.set("h_in", h);
    in.set("c_in", c);
    PredictionOptions options;
    // The backings are the very arrays the inputs are read from.
    options.outputBackings = {{"h_out", h}, {"c_out", c}};
    auto out = decoder->prediction(in, options);
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(out.value()->featureValue("h_out"), h);
    EXPECT_EQ(out.value()->featureValue("c_out"), c);
    EXPECT_FLOAT_EQ(static_cast<float>(h->get(1279)), 3.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(c->get(0)), 3.0f);
    EXPECT_EQ(out.value()->featureValue("decoder")->get(639), 42.0);
}

TEST(CompiledModel, Int64OutputsArriveAsInt32) {
    auto joint = load("int64-token-id", "JointDecision");
    ASSERT_TRUE(joint);
    DictionaryFeatureProvider in;
    auto enc = testing::array_of({1, 1024, 1});
    enc->set(0, 13);
    in.set("encoder_step", enc);
    in.set("decoder_step", testing::array_of({1, 640, 1}));
    auto out = joint->prediction(in, {});
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(out.value()->featureValue("token_id")->dataType(), MultiArrayDataType::int32);
    EXPECT_EQ(out.value()->featureValue("token_id")->get(0), 13.0);
}

TEST(CompiledModel, RefusesMissingInputsAndWrongTypes) {
    auto joint = load("parakeet-tdt-0.6b-v3-coreml", "JointDecision");
    ASSERT_TRUE(joint);
    DictionaryFeatureProvider missing;
    missing.set("encoder_step", testing::array_of({1, 1024, 1}));
    auto a = joint->prediction(missing, {});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().description, "Model input \"decoder_step\" is missing");

    DictionaryFeatureProvider wrong;
    wrong.set("encoder_step", testing::array_of({1, 1024, 1}, MultiArrayDataType::int32));
    wrong.set("decoder_step", testing::array_of({1, 640, 1}));
    auto b = joint->prediction(wrong, {});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().description, "Model input \"encoder_step\" expects Float32 but was given Int32");

    auto decoder = load("wrong-input-dtype", "Decoder");
    ASSERT_TRUE(decoder);
    DictionaryFeatureProvider in;
    in.set("targets", testing::array_of({1, 1}, MultiArrayDataType::int32));
    in.set("target_length", testing::array_of({1}, MultiArrayDataType::int32));
    in.set("h_in", testing::array_of({2, 1, 640}));
    in.set("c_in", testing::array_of({2, 1, 640}));
    auto c = decoder->prediction(in, {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().description, "Model input \"targets\" has unsupported type int64");
}

TEST(CompiledModel, BrokenAndUnsafeModelFilesAreRefused) {
    struct Case {
        std::string repo;
        std::string expected;  // a part of the error text
    };
    std::vector<Case> cases{
        {"empty-model", "is empty"},
        {"truncated-model", "Failed to load model"},
        {"foreign-model", "Failed to load model"},
        {"external-outside", "Model external data \"../../outside.bin\" lies outside the model folder"},
    };
    for (const Case& k : cases) {
        auto loaded = CompiledModel::load(fixture(k.repo, "Decoder"));
        ASSERT_FALSE(loaded) << k.repo;
        EXPECT_NE(loaded.error().description.find(k.expected), std::string::npos) << loaded.error().description;
    }
    auto none = CompiledModel::load(fixture("parakeet-tdt-0.6b-v3-coreml", "Missing"));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().description.find("has no model.onnx"), std::string::npos);
    EXPECT_TRUE(CompiledModel::load(fixture("external-inside", "Decoder")));
}

}  // namespace
}  // namespace kestrowave
