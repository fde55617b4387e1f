/*
 * Opens sessions from verified model bytes through CreateSessionOptions and CreateInferenceSession
 * and checks what is left in the caller's session pointer on success and failure. A selection is
 * first turned into options, and a failure there leaves an existing session alone. Once the
 * options are good, a failed build empties the pointer. Further cases use a poisoned CUDA process
 * and a termination scope that cancels a load.
 */
#include "runtime/InferenceSession.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>

#include "RuntimeTestSupport.h"
#include "tests/common/VerifiedTestModel.h"
#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/InferenceTermination.h"
#include "runtime/OrtEnvironmentInternal.h"
#include "runtime/ProviderResolution.h"

namespace velmora::inference {
namespace {

using testing::ModelPath;

VerifiedModelBytes Verified(std::string_view name) { return testing::VerifiedTestModel(ModelPath(name)); }

ProviderSelection Cpu() { return CpuProviderSelection(InferenceBackendRequest::Cpu, ""); }

// Filled by hand instead of by provider resolution, so that session creation is tried with a
// provider this runtime does not offer.
ProviderSelection CoreMl() {
    ProviderSelection selection;
    selection.request = InferenceBackendRequest::CoreMl;
    selection.backend = ResolvedInferenceBackend::CoreMl;
    selection.accelerated = true;
    selection.provider_name = "CoreML";
    selection.options = CoreMlProviderOptions();
    return selection;
}

// Describes a CUDA device that need not exist, which lets the configuration step be tested on a
// machine without a GPU.
ProviderSelection Cuda() {
    ProviderSelection selection;
    selection.request = InferenceBackendRequest::Cuda;
    selection.backend = ResolvedInferenceBackend::Cuda;
    selection.accelerated = true;
    selection.provider_name = "CudaPluginExecutionProvider";
    selection.gpu_memory_limit = 268435456;
    return selection;
}

TEST(InferenceSession, OpensAndRunsSyntheticModelsOnTheCpu) {
    std::unique_ptr<Ort::Session> session;
    ASSERT_TRUE(CreateInferenceSession(Verified("smoke-affine.onnx"), Cpu(), session).ok());
    ASSERT_TRUE(session);
    std::array<float, 4> input{0.0f, 1.0f, -1.0f, 3.0f};
    const int64_t shape[2] = {1, 4};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor borrows the array instead of copying it, so input must stay alive and unchanged
    // until the run is over.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 2);
    const char* in[] = {"x"};
    const char* out[] = {"y"};
    // Starts as true so that the check below proves RunWatched writes the flag even when nothing
    // stops the run.
    bool terminated = true;
    std::vector<Ort::Value> outputs = RunWatched(*session, nullptr, in, &tensor, 1, out, 1, terminated);
    EXPECT_FALSE(terminated);
    // The model computes y = 2x + 1, so the inputs 0, 1, -1 and 3 give 1, 3, -1 and 7.
    for (size_t i = 0; i < input.size(); ++i) EXPECT_FLOAT_EQ(outputs[0].GetTensorData<float>()[i], 2 * input[i] + 1);

    // The pointer already holds a session here. The new model has two inputs while the first run
    // passed one, which shows that the session was replaced.
    ASSERT_TRUE(CreateInferenceSession(Verified("runtime-slow-loop.onnx"), Cpu(), session).ok());
    EXPECT_EQ(session->GetInputCount(), 2u);
}

TEST(InferenceSession, CoreMlIsRefusedByThisBuildOfTheRuntime) {
    Ort::SessionOptions options;
    const Status status = CreateSessionOptions(CoreMl(), options);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
    // A result of 0 from rfind with start position 0 means that the message begins with this text;
    // the rest comes from the runtime and is only searched for the provider name.
    EXPECT_EQ(status.message.rfind("Execution provider configuration failed: ", 0), 0u) << status.message;
    EXPECT_NE(status.message.find("CoreML"), std::string::npos) << status.message;

    // Configuration failures leave the caller's session untouched.
    std::unique_ptr<Ort::Session> session;
    ASSERT_TRUE(CreateInferenceSession(Verified("smoke-affine.onnx"), Cpu(), session).ok());
    // Comparing addresses shows that the old session itself was kept, not an equal one built anew.
    Ort::Session* held = session.get();
    EXPECT_EQ(CreateInferenceSession(Verified("smoke-affine.onnx"), CoreMl(), session).message, status.message);
    EXPECT_EQ(session.get(), held);
}

TEST(InferenceSession, InvalidBackendLeavesTheSessionUntouched) {
    ProviderSelection selection = Cpu();
    // Not a valid backend value, so it must be refused while the options are being made, before
    // any model is loaded.
    selection.backend = static_cast<ResolvedInferenceBackend>(0);
    Ort::SessionOptions options;
    Status status = CreateSessionOptions(selection, options);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Invalid resolved backend");

    std::unique_ptr<Ort::Session> session;
    ASSERT_TRUE(CreateInferenceSession(Verified("smoke-affine.onnx"), Cpu(), session).ok());
    Ort::Session* held = session.get();
    status = CreateInferenceSession(Verified("smoke-affine.onnx"), selection, session);
    EXPECT_EQ(status.message, "Invalid resolved backend");
    EXPECT_EQ(session.get(), held);
}

TEST(InferenceSession, CudaConfiguration) {
    ResetCudaPoisonForTesting();
    Ort::SessionOptions options;
    // This runtime lists no CUDA provider device.
    Status status = CreateSessionOptions(Cuda(), options);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message, "Resolved CUDA device disappeared before session creation");
    EXPECT_EQ(status.failureClass, FailureClass::Unclassified);

    // Poisons CUDA through a confirmed failure. The check is removed right after, but the poison
    // remains until the reset at the end.
    SetCudaContextCheckForTesting([](int) { return 700; });
    // Only the poisoning matters here, not the status of the confirmed failure.
    static_cast<void>(ConfirmedInferenceFailure("CUDA failure 700: x", ResolvedInferenceBackend::Cuda, 0, false));
    SetCudaContextCheckForTesting({});
    ASSERT_TRUE(CudaPoisoned());
    // The same selection failed above because its device was missing. Now the poison message comes
    // back instead, so the poison is tested before the device is looked up.
    status = CreateSessionOptions(Cuda(), options);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message, CudaPoisonedMessage());
    EXPECT_EQ(status.failureClass, FailureClass::FatalDevice);
    ResetCudaPoisonForTesting();
}

TEST(InferenceSession, BytesThatAreNoModelFailAndEmptyTheSession) {
    testing::ScratchDirectory scratch;
    const std::filesystem::path garbage = scratch.path() / "not-a-model.onnx";
    {
        // The inner scope closes the file, so its bytes are written out before the model is read.
        std::ofstream out(garbage, std::ios::binary);
        out << "these bytes are no ONNX graph";
    }
    std::unique_ptr<Ort::Session> session;
    ASSERT_TRUE(CreateInferenceSession(Verified("smoke-affine.onnx"), Cpu(), session).ok());
    // The CPU options are valid, so this failure comes from building the session, and here the
    // previous session is given up. The message starts with the model's file name and the backend.
    const Status status = CreateInferenceSession(testing::VerifiedTestModel(garbage), Cpu(), session);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.failureClass, FailureClass::Other);
    EXPECT_EQ(status.message.rfind("not-a-model.onnx failed on cpu: ", 0), 0u) << status.message;
    EXPECT_FALSE(session);

    // A record no reader filled builds nothing and empties the session too.
    ASSERT_TRUE(CreateInferenceSession(Verified("smoke-affine.onnx"), Cpu(), session).ok());
    const Status empty = CreateInferenceSession(VerifiedModelBytes(), Cpu(), session);
    EXPECT_EQ(empty.code, StatusCode::ModelUnavailable);
    EXPECT_FALSE(session);
}

TEST(InferenceSession, CancelledLoadUnderATerminationScope) {
    std::atomic<int> evaluations{0};
    // Asks for a stop from the first evaluation on. The counter shows that the predicate was
    // consulted during the load.
    ScopedInferenceTermination scope([&] {
        ++evaluations;
        return true;
    });
    std::unique_ptr<Ort::Session> session;
    const Status status = CreateInferenceSession(Verified("runtime-slow-load.onnx"), Cpu(), session);
    // The predicate decides the code and class, but the message keeps the same file and backend
    // prefix as other build failures.
    EXPECT_EQ(status.code, StatusCode::Cancelled) << status.message;
    EXPECT_EQ(status.failureClass, FailureClass::Cancelled);
    EXPECT_EQ(status.message.rfind("runtime-slow-load.onnx failed on cpu: ", 0), 0u) << status.message;
    EXPECT_FALSE(session);
    EXPECT_GE(evaluations.load(), 1);
}

}  // namespace
}  // namespace velmora::inference
