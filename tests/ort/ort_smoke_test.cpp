// The linked ONNX Runtime runs a generated model on the CPU, and a Core ML request fails with the
// runtime's own error (this build of the runtime has no Core ML provider).
#include "tests/common/TestPaths.h"
#include <array>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

namespace {

const std::string kModel = std::string(VELMORA_TEST_MODEL_DIR) + "/smoke-affine.onnx";

TEST(OrtSmoke, RunsGeneratedModelOnCpu) {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "velmora-smoke");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, kModel.c_str(), options);
    ASSERT_EQ(session.GetInputCount(), 1u);
    Ort::AllocatorWithDefaultOptions allocator;
    EXPECT_EQ(std::string(session.GetInputNameAllocated(0, allocator).get()), "x");

    std::array<float, 4> input{0.0f, 1.5f, -2.0f, 10.0f};
    std::array<int64_t, 2> shape{1, 4};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const char* inNames[] = {"x"};
    const char* outNames[] = {"y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, inNames, &tensor, 1, outNames, 1);
    ASSERT_EQ(outputs.size(), 1u);
    const float* y = outputs[0].GetTensorData<float>();
    for (size_t i = 0; i < input.size(); ++i) EXPECT_FLOAT_EQ(y[i], 2.0f * input[i] + 1.0f);
}

TEST(OrtSmoke, CoreMlRequestFailsWithRuntimeError) {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "velmora-smoke");
    Ort::SessionOptions options;
    std::string message;
    OrtErrorCode code = ORT_OK;
    try {
        options.AppendExecutionProvider("CoreML", std::unordered_map<std::string, std::string>{});
        Ort::Session session(env, kModel.c_str(), options);
    } catch (const Ort::Exception& e) {
        message = e.what();
        code = e.GetOrtErrorCode();
    }
    // The runtime refuses the provider itself, at the request, with its own words; an empty or
    // unrelated failure (a missing model, say) would not show that.
    EXPECT_EQ(message.rfind("CoreML execution provider is not supported in this build.", 0), 0u) << message;
    EXPECT_EQ(code, ORT_INVALID_ARGUMENT);
}

}  // namespace
