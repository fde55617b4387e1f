/*
 * Pins down how failure text and its circumstances become a failure class, a recovery and a
 * status, and when a CUDA failure poisons the process. The first tests cover the pure steps:
 * ClassifyFailure turns evidence into a class, and RecoveryForFailure turns that class into an
 * action. The Confirmation tests add the context check, which decides whether a CUDA failure that
 * looks fatal is believed. They share the process-wide poison flag and check hook, which the
 * fixture resets, and read the captured diagnostics to see which path was taken.
 */
#include "runtime/FailureClassification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeTestSupport.h"
#include "runtime/CudaPoison.h"

namespace velmora::inference {
namespace {

using Backend = ResolvedInferenceBackend;
// The unsigned 64-bit type keeps products such as 300 * kMiB in the same type as the byte counts
// they are compared with.
constexpr uint64_t kMiB = 1024ull * 1024ull;

TEST(FailureClassification, ClassifiesEvidence) {
    // One row holds the whole evidence for a failure and the class it must give. The text alone is
    // not enough: the same words can mean a different class depending on the backend, on
    // termination and on whether a session was being created.
    struct Case {
        const char* text;
        Backend backend;
        bool terminated;
        bool creation;
        // Empty means that the free device memory is unknown, which is not the same as zero bytes
        // free.
        std::optional<uint64_t> freeBytes;
        uint64_t headroom;
        FailureClass expected;
    };
    constexpr auto C = Backend::Cuda;
    constexpr auto P = Backend::Cpu;
    constexpr auto M = Backend::CoreMl;
    // Names a request of 1 MiB without saying whose memory ran out, so the rows using it depend on
    // the rest of the evidence. A named string is needed because the rows keep only the pointer
    // from c_str().
    const std::string ofSize = "Failed to allocate memory for requested buffer of size 1048576";
    // During CUDA session creation, free device memory decides who is blamed for a generic
    // allocation failure. For the 1 MiB request, 300 MiB free is enough, so the host ran out; 200
    // MiB is not, so the GPU did. A headroom of 512 MiB turns the 300 MiB case into a GPU failure
    // too. Without a free figure the result is Other. Near the 64-bit limit, size plus headroom
    // must saturate: 18446744073709551000 plus 256 MiB would wrap to a small number and wrongly
    // blame the host. A size too large for 64 bits is treated like a missing one.
    const Case cases[] = {
        // CUDA failure phrase, lower-cased first; a preceding letter hides it.
        {"CUDA failure 2: out of memory", C, false, false, {}, 0, FailureClass::GpuOutOfMemory},
        {"xcuda failure 2: boom", C, false, false, {}, 0, FailureClass::Other},
        {"CUDA failure 35: insufficient driver", C, false, false, {}, 0, FailureClass::Incompatible},
        {"CUDA failure 209: no kernel image", C, false, false, {}, 0, FailureClass::Incompatible},
        {"CUDA failure 804: compat", C, false, false, {}, 0, FailureClass::Incompatible},
        {"CUDA failure 719: launch failure", C, false, false, {}, 0, FailureClass::FatalDevice},
        {"CUDA failure 709: context destroyed", C, false, false, {}, 0, FailureClass::Other},
        {"CUDA failure 999: unknown", C, false, false, {}, 0, FailureClass::Other},
        // Termination: sticky codes and 999 outrank it, other codes do not.
        {"CUDA failure 700: an illegal memory access", C, true, false, {}, 0, FailureClass::FatalDevice},
        {"CUDA failure 999: unknown", C, true, false, {}, 0, FailureClass::Other},
        {"CUDA failure 1: invalid argument", C, true, false, {}, 0, FailureClass::Cancelled},
        {"", P, true, false, {}, 0, FailureClass::Cancelled},
        {"Exiting due to terminate flag being set to true.", P, false, false, {}, 0, FailureClass::Cancelled},
        {"cudaErrorContextIsDestroyed; Exiting due to terminate flag", C, false, false, {}, 0, FailureClass::Other},
        {"cudaErrorIllegalAddress", C, true, false, {}, 0, FailureClass::FatalDevice},
        // Library codes.
        {"CUBLAS failure 3: alloc", C, false, false, {}, 0, FailureClass::GpuOutOfMemory},
        {"CUBLAS failure 8: arch", C, false, false, {}, 0, FailureClass::Incompatible},
        {"CUBLAS failure 13: exec", C, false, false, {}, 0, FailureClass::Other},
        {"CUDNN failure 4003: host", C, false, false, {}, 0, FailureClass::HostOutOfMemory},
        {"CUDNN failure 4004: device", C, false, false, {}, 0, FailureClass::GpuOutOfMemory},
        {"CUDNN failure 3006: version", C, false, false, {}, 0, FailureClass::Incompatible},
        {"CUDNN failure 5000: other", C, false, false, {}, 0, FailureClass::Other},
        // The CUDA phrase comes before the library phrases, the library phrases before names.
        {"CUBLAS failure 3: x after CUDA failure 804: y", C, false, false, {}, 0, FailureClass::Incompatible},
        {"CUDNN failure 4003: x cudaErrorIllegalAddress", C, false, false, {}, 0, FailureClass::HostOutOfMemory},
        {"cudaErrorNoKernelImageForDevice", C, false, false, {}, 0, FailureClass::Incompatible},
        // Named allocation texts.
        {"CUDNN_STATUS_ALLOC_FAILED", C, false, false, {}, 0, FailureClass::GpuOutOfMemory},
        {"CUDA out of memory while running", C, false, false, {}, 0, FailureClass::GpuOutOfMemory},
        {"CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED", C, false, false, {}, 0, FailureClass::HostOutOfMemory},
        {"std::bad_alloc", C, false, false, {}, 0, FailureClass::HostOutOfMemory},
        {"std::bad_alloc", P, false, false, {}, 0, FailureClass::HostOutOfMemory},
        {"bad allocation", M, false, false, {}, 0, FailureClass::HostOutOfMemory},
        {"something else went wrong", C, false, false, {}, 0, FailureClass::Other},
        {"", P, false, false, {}, 0, FailureClass::Other},
        // Generic allocation failures.
        {ofSize.c_str(), P, false, false, {}, 0, FailureClass::HostOutOfMemory},
        {ofSize.c_str(), M, false, true, {}, 0, FailureClass::HostOutOfMemory},
        {ofSize.c_str(), C, false, false, {}, 0, FailureClass::GpuOutOfMemory},
        {ofSize.c_str(), C, false, true, {}, 0, FailureClass::Other},
        {ofSize.c_str(), C, false, true, 300 * kMiB, 0, FailureClass::HostOutOfMemory},
        {ofSize.c_str(), C, false, true, 200 * kMiB, 0, FailureClass::GpuOutOfMemory},
        {ofSize.c_str(), C, false, true, 300 * kMiB, 512 * kMiB, FailureClass::GpuOutOfMemory},
        {"out of memory", C, false, true, 256 * kMiB, 0, FailureClass::HostOutOfMemory},
        {"out of memory of size 18446744073709551615", C, false, true, ~0ull, 0, FailureClass::HostOutOfMemory},
        {"out of memory of size 18446744073709551000", C, false, true, ~0ull - 1, 0, FailureClass::GpuOutOfMemory},
        {"out of memory of size 99999999999999999999", C, false, true, 256 * kMiB, 0, FailureClass::HostOutOfMemory},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // evidence tells which row failed.
    for (const Case& c : cases) {
        FailureEvidence evidence;
        evidence.text = c.text;
        evidence.backend = c.backend;
        evidence.terminated = c.terminated;
        evidence.session_creation = c.creation;
        evidence.device_free_bytes = c.freeBytes;
        evidence.safety_headroom_bytes = c.headroom;
        EXPECT_EQ(ClassifyFailure(evidence), c.expected)
            << "\"" << c.text << "\" backend=" << ToString(c.backend) << " terminated=" << c.terminated
            << " creation=" << c.creation;
    }
}

TEST(FailureClassification, RecoveriesAndNames) {
    struct Case {
        FailureClass failureClass;
        const char* name;
        FailureRecovery recovery;
    };
    // The last two rows cast numbers outside the enumerators. They must get the name "invalid" and
    // stay retryable, so an unknown value neither blocks the backend for good nor poisons it.
    const Case cases[] = {
        {FailureClass::Unclassified, "unclassified", FailureRecovery::Retryable},
        {FailureClass::Cancelled, "cancelled", FailureRecovery::None},
        {FailureClass::GpuOutOfMemory, "gpu-out-of-memory", FailureRecovery::Retryable},
        {FailureClass::HostOutOfMemory, "host-out-of-memory", FailureRecovery::Retryable},
        {FailureClass::FatalDevice, "fatal-device", FailureRecovery::Poison},
        {FailureClass::Incompatible, "incompatible", FailureRecovery::Permanent},
        {FailureClass::IntegrityOrConfiguration, "integrity-or-configuration", FailureRecovery::Permanent},
        {FailureClass::Other, "other", FailureRecovery::Retryable},
        {static_cast<FailureClass>(8), "invalid", FailureRecovery::Retryable},
        {static_cast<FailureClass>(255), "invalid", FailureRecovery::Retryable},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(ToString(c.failureClass), c.name);
        EXPECT_EQ(RecoveryForFailure(c.failureClass), c.recovery) << c.name;
    }
    // The status code Cancelled outranks the failure class: a cancelled call needs no recovery
    // even when its class is FatalDevice. With another code, as in the next check, the class
    // decides.
    EXPECT_EQ(RecoveryForFailure(Status(StatusCode::Cancelled, "x", FailureClass::FatalDevice)), FailureRecovery::None);
    EXPECT_EQ(RecoveryForFailure(Status(StatusCode::InferenceFailed, "x", FailureClass::FatalDevice)),
              FailureRecovery::Poison);
    EXPECT_STREQ(ToString(FailureRecovery::None), "none");
    EXPECT_STREQ(ToString(FailureRecovery::Retryable), "retryable");
    EXPECT_STREQ(ToString(FailureRecovery::Permanent), "permanent");
    EXPECT_STREQ(ToString(FailureRecovery::Poison), "poison");
    EXPECT_STREQ(ToString(static_cast<FailureRecovery>(4)), "invalid");
    // These codes mean that the CUDA context cannot be used again. The list has gaps, so a range
    // test from 700 to 719 would be wrong.
    for (int code : {700, 702, 709, 714, 715, 716, 717, 718, 719}) EXPECT_TRUE(IsStickyCudaCode(code)) << code;
    // 701 and 713 lie inside the gaps and 720 just past the end. 999 is not sticky either,
    // although it does outrank termination in the classification table.
    for (int code : {0, 2, 701, 713, 720, 999}) EXPECT_FALSE(IsStickyCudaCode(code)) << code;
}

TEST(FailureClassification, ClassifiedStatusCodes) {
    // GPU memory exhaustion has a status code of its own, and the original text is kept as the
    // message.
    Status status = ClassifiedInferenceFailure("CUDA failure 2: oom", Backend::Cuda, false);
    EXPECT_EQ(status.code, StatusCode::GpuOutOfMemory);
    EXPECT_EQ(status.message, "CUDA failure 2: oom");
    // Termination explains a text that carries no evidence of its own, so it becomes a
    // cancellation.
    status = ClassifiedInferenceFailure("anything", Backend::Cpu, true);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.failureClass, FailureClass::Cancelled);
    // A sticky code sets only the class at this stage; the code stays the ordinary
    // InferenceFailed, and it is ConfirmedInferenceFailure that may go further.
    status = ClassifiedInferenceFailure("CUDA failure 700: x", Backend::Cuda, false);
    EXPECT_EQ(status.code, StatusCode::InferenceFailed);
    EXPECT_EQ(status.failureClass, FailureClass::FatalDevice);  // no confirmation here
}

// Gives the tests a process without poison and without a context check, and clears both again so
// that nothing leaks into a later test.
class Confirmation : public ::testing::Test {
protected:
    void SetUp() override {
        ResetCudaPoisonForTesting();
        SetCudaContextCheckForTesting({});
    }
    void TearDown() override {
        ResetCudaPoisonForTesting();
        SetCudaContextCheckForTesting({});
    }
    // As a member it is built before SetUp and destroyed after TearDown, so it covers the whole
    // test, and each test starts with an empty capture.
    testing::DiagnosticCapture capture_;
};

TEST_F(Confirmation, NonCudaBackendsGetTheBaseStatusSilently) {
    // The text alone reads as fatal, and the class says so, but with a CPU backend there is no
    // CUDA context to ask. Nothing is logged and nothing is poisoned.
    Status status = ConfirmedInferenceFailure("CUDA failure 700: x", Backend::Cpu, 0, false);
    EXPECT_EQ(status.code, StatusCode::InferenceFailed);
    EXPECT_EQ(status.failureClass, FailureClass::FatalDevice);
    // Host memory exhaustion shows only in the class; unlike the GPU case, its code is the general
    // InferenceFailed.
    status = ConfirmedInferenceFailure("Failed to allocate memory", Backend::CoreMl, 0, false);
    EXPECT_EQ(status.code, StatusCode::InferenceFailed);
    EXPECT_EQ(status.failureClass, FailureClass::HostOutOfMemory);
    status = ConfirmedInferenceFailure("Exiting due to terminate flag", Backend::Cpu, 0, false);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_TRUE(capture_.Lines().empty());
    EXPECT_FALSE(CudaPoisoned());
}

TEST_F(Confirmation, WithoutAContextCheckNothingIsConfirmed) {
    // With no check installed the context cannot be examined, so the sticky code 719 in the text
    // is not enough to give up CUDA for the whole process.
    Status status = ConfirmedInferenceFailure("CUDA failure 719: launch failure", Backend::Cuda, 1, false);
    EXPECT_EQ(status.code, StatusCode::InferenceFailed);
    EXPECT_EQ(status.message, "CUDA failure 719: launch failure");
    EXPECT_EQ(status.failureClass, FailureClass::Other);  // fatal-device lowered
    // The same text with termination set falls back to a cancellation, since the fatal reading
    // that would have outranked it was not confirmed.
    status = ConfirmedInferenceFailure("CUDA failure 719: launch failure", Backend::Cuda, 1, true);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.failureClass, FailureClass::Cancelled);
    // Both calls must log the same line, because termination changes the status and not the
    // evidence. Where an observed code would stand, context_check carries the message of the check
    // that could not run.
    const std::vector<std::string> expected(
        2,
        "cuda failure not confirmed sticky device=1 cuda_code=719 context_check=The CUDA context check is available "
        "only on Windows");
    EXPECT_EQ(capture_.Lines(), expected);
    EXPECT_FALSE(CudaPoisoned());
}

TEST_F(Confirmation, FailuresThatNeedNoCheck) {
    // Out of memory, and "other" without any CUDA code, never reach the context check.
    int checks = 0;
    // Would confirm any failure that reached it, so a needless check would show both in the
    // counter and as poisoning.
    SetCudaContextCheckForTesting([&](int) {
        ++checks;
        return 700;
    });
    Status status = ConfirmedInferenceFailure("CUDA failure 2: out of memory", Backend::Cuda, 0, false);
    EXPECT_EQ(status.code, StatusCode::GpuOutOfMemory);
    // This text is classed as Other, like code 999, but carries no CUDA code, and that is what
    // spares it the check.
    status = ConfirmedInferenceFailure("invalid input shape", Backend::Cuda, 0, false);
    EXPECT_EQ(status.code, StatusCode::InferenceFailed);
    EXPECT_EQ(status.failureClass, FailureClass::Other);
    EXPECT_EQ(checks, 0);
    EXPECT_TRUE(capture_.Lines().empty());
}

// Pairs a failure text with the code the context check observes. A sticky observed code confirms
// either kind of text. A non-sticky error such as 1 confirms a text that is already fatal, but not
// one classed as Other. An observed 0 means a healthy context and confirms nothing.
TEST_F(Confirmation, ConfirmationRules) {
    struct Case {
        const char* text;
        int observed;
        bool confirmed;
    };
    const Case cases[] = {
        {"CUDA failure 719: launch failure", 700, true},  // sticky context error
        {"CUDA failure 719: launch failure", 1, true},    // fatal text, context reports an error
        {"CUDA failure 719: launch failure", 0, false},   // fatal text, healthy context
        {"CUDA failure 999: unknown", 709, true},         // other with a code, sticky context
        {"CUDA failure 999: unknown", 1, false},          // other with a code, non-sticky context error
        {"cudaErrorContextIsDestroyed", 0, false},
    };
    for (const Case& c : cases) {
        // Needed for every row: once poisoned, later CUDA failures are answered as poisoned
        // whatever the check says, so the rows expecting no confirmation would fail.
        ResetCudaPoisonForTesting();
        SetCudaContextCheckForTesting([&](int) { return c.observed; });
        const Status status = ConfirmedInferenceFailure(c.text, Backend::Cuda, 2, false);
        EXPECT_EQ(CudaPoisoned(), c.confirmed) << c.text << " / " << c.observed;
        if (c.confirmed) {
            // A confirmed failure loses its own text; the caller gets the general poison message,
            // and the original goes to the diagnostics.
            EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
            EXPECT_EQ(status.message, CudaPoisonedMessage());
            EXPECT_EQ(status.failureClass, FailureClass::FatalDevice);
        } else {
            // An unconfirmed failure ends as Other even if its text was fatal, so it stays
            // retryable.
            EXPECT_EQ(status.code, StatusCode::InferenceFailed);
            EXPECT_EQ(status.failureClass, FailureClass::Other);
        }
    }
    const std::vector<std::string> lines = capture_.Lines();
    // One line per row, in table order, whether confirmed or not, so the indexes below are row
    // numbers.
    ASSERT_EQ(lines.size(), 6u);
    // The poison line keeps both codes apart: 719 was read from the text and 700 was observed by
    // the check.
    EXPECT_EQ(lines[0],
              "cuda poisoned for process reason=cuda_code=719 context_check=700 message=CUDA failure 719: "
              "launch failure");
    EXPECT_EQ(lines[2], "cuda failure not confirmed sticky device=2 cuda_code=719 context_check=0");
    // The text of the last row has no number, so 709 was derived from the error name.
    EXPECT_EQ(lines[5], "cuda failure not confirmed sticky device=2 cuda_code=709 context_check=0");
}

TEST_F(Confirmation, PoisonedCudaAnswersEveryCudaFailureAlike) {
    SetCudaContextCheckForTesting([](int) { return 700; });
    // Only the poisoning matters here, not the status of the confirmed failure.
    static_cast<void>(ConfirmedInferenceFailure("CUDA failure 700: illegal address", Backend::Cuda, 0, false));
    ASSERT_TRUE(CudaPoisoned());
    // The first text would otherwise be a GPU memory failure and the second a cancellation, as
    // termination is passed as true. The poison outranks both.
    for (const char* text : {"CUDA failure 2: out of memory", "anything at all", "CUDA failure 700: again"}) {
        const Status status = ConfirmedInferenceFailure(text, Backend::Cuda, 0, true);
        EXPECT_EQ(status.code, StatusCode::OptionalUnavailable) << text;
        EXPECT_EQ(status.message, CudaPoisonedMessage());
        EXPECT_EQ(status.failureClass, FailureClass::FatalDevice);
    }
    // The repeated 700 does not poison a second time, so the log names the first cause once.
    EXPECT_EQ(capture_.CountStartingWith("cuda poisoned for process"), 1u);
}

TEST_F(Confirmation, ConcurrentConfirmationsPoisonOnce) {
    SetCudaContextCheckForTesting([](int) { return 719; });
    std::vector<std::thread> threads;
    // Incremented by the worker threads and read after they are joined; gtest checks stay on the
    // main thread.
    std::atomic<int> fatal{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            const Status status = ConfirmedInferenceFailure("CUDA failure 700: x", Backend::Cuda, 0, false);
            if (status.failureClass == FailureClass::FatalDevice) ++fatal;
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Both the thread that sets the poison and those that find it set must return the fatal class,
    // so the count is 8 while the log below holds a single line.
    EXPECT_EQ(fatal.load(), 8);
    EXPECT_EQ(capture_.CountStartingWith("cuda poisoned for process reason="), 1u);
}

}  // namespace
}  // namespace velmora::inference
