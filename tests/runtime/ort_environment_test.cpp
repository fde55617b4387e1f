/*
 * Checks the process-wide ONNX Runtime environment: its thread policy, its creation and shutdown,
 * and the registration of a CUDA provider library in it. The environment outlives a single test,
 * so tests that need a fresh one call ShutdownOrtEnvironment first, and the fixture does so before
 * and after its tests. The fixture builds a scratch provider folder with two approved copies of
 * one library, and Register passes that folder and approval list so that a test varies just the
 * path.
 */
#include "runtime/OrtEnvironmentInternal.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RuntimeTestSupport.h"

namespace velmora::inference {
namespace {

using testing::DiagnosticCapture;
using testing::ScratchDirectory;

constexpr const char* kPolicyLine = "onnxruntime thread_policy=ort-global-pool-v1:intra=default;inter=1;spin=0";

TEST(OrtEnvironment, PolicyRecord) {
    const OrtThreadPoolPolicy& policy = GlobalOrtThreadPoolPolicy();
    EXPECT_EQ(policy.global_intra_op_threads, 0);
    EXPECT_EQ(policy.global_inter_op_threads, 1);
    EXPECT_EQ(policy.global_spin_control, 0);
    EXPECT_EQ(GlobalOrtThreadPoolPolicyIdentity(), "ort-global-pool-v1:intra=default;inter=1;spin=0");
    EXPECT_EQ(GlobalOrtThreadPoolPolicyIdentity().size(), 47u);
}

TEST(OrtEnvironment, CreatedOncePerLifetimeWithOnePolicyLine) {
    // An environment left by an earlier test would be handed back without a new policy line, and
    // the count of 1 below would fail.
    ShutdownOrtEnvironment();
    DiagnosticCapture capture;
    Ort::Env& first = OrtEnvironment();
    Ort::Env& second = OrtEnvironment();
    EXPECT_EQ(&first, &second);
    EXPECT_NE(static_cast<OrtEnv*>(first), nullptr);
    EXPECT_EQ(capture.CountStartingWith("onnxruntime thread_policy="), 1u);
    EXPECT_EQ(capture.Lines().front(), kPolicyLine);

    ShutdownOrtEnvironment();
    ShutdownOrtEnvironment();  // nothing left: harmless
    Ort::Env& third = OrtEnvironment();
    EXPECT_NE(static_cast<OrtEnv*>(third), nullptr);
    // The capture spans both lifetimes: one line for first and second together, one more for
    // third.
    EXPECT_EQ(capture.CountStartingWith("onnxruntime thread_policy="), 2u);
    ShutdownOrtEnvironment();
}

// Reads the whole file as bytes and returns its digest as lowercase hex. The 32 digest bytes give
// 64 digits, and the buffer has one place more because sodium_bin2hex ends the text with a null.
std::string Sha256Hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// A provider folder holding copies of a loadable provider library that offers no devices.
class CudaRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        ShutdownOrtEnvironment();
        providers_ = scratch_.path() / "providers";
        std::filesystem::create_directories(providers_ / "nested");
        first_ = providers_ / "libvelmora_cuda_a.so";
        second_ = providers_ / "nested" / "libvelmora_cuda_b.so";
        std::filesystem::copy_file(VELMORA_TEST_EMPTY_PROVIDER_LIBRARY, first_);
        std::filesystem::copy_file(VELMORA_TEST_EMPTY_PROVIDER_LIBRARY, second_);
        // Both files are copies of one library, so one size and digest serve both approvals, which
        // differ in file name.
        digest_ = Sha256Hex(first_);
        size_ = std::filesystem::file_size(first_);
        approved_ = {
            {"libvelmora_cuda_a.so", size_, digest_},
            {"libvelmora_cuda_b.so", size_, digest_},
        };
    }
    void TearDown() override { ShutdownOrtEnvironment(); }

    Status Register(const std::filesystem::path& library) {
        return EnsureCudaExecutionProviderRegistered(library, providers_, approved_);
    }

    ScratchDirectory scratch_;
    std::filesystem::path providers_, first_, second_;
    std::string digest_;
    uint64_t size_ = 0;
    std::vector<ApprovedProviderArtifact> approved_;
};

TEST_F(CudaRegistration, ApprovedLibraryRegistersOnceAndExcludesOthers) {
    // The streamed Register call runs only if the assertion fails, so a passing run registers once
    // here.
    ASSERT_TRUE(Register(first_).ok()) << Register(first_).message;
    EXPECT_TRUE(Register(first_).ok());  // same path again

    const Status other = Register(second_);
    EXPECT_EQ(other.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(other.message, "A different Velmora CUDA provider is already registered");
    EXPECT_EQ(other.failureClass, FailureClass::Unclassified);

    // Shutdown unregisters the library with the environment; another one may follow.
    ShutdownOrtEnvironment();
    EXPECT_TRUE(Register(second_).ok());
}

TEST_F(CudaRegistration, RefusesWhatIsNotAnApprovedProviderFile) {
    // Same name and bytes as an approved file, so its place outside providers_ is the reason to
    // refuse it.
    const std::filesystem::path outside = scratch_.path() / "libvelmora_cuda_a.so";
    std::filesystem::copy_file(first_, outside);
    const std::filesystem::path link = providers_ / "libvelmora_cuda_b.so";
    std::filesystem::create_symlink(outside, link);  // inside by name only
    const std::filesystem::path unapproved = providers_ / "libother.so";
    std::filesystem::copy_file(first_, unapproved);
    const std::filesystem::path changed = providers_ / "nested" / "libvelmora_cuda_a.so";
    std::filesystem::copy_file(first_, changed);
    {
        // Same size, one byte different: only the digest tells.
        std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(100);
        const char byte = static_cast<char>(file.get() ^ 0x5a);
        // A file stream needs a seek between reading and writing, and get() has moved the position
        // on to 101. The enclosing block then closes the file, so the changed byte is written out
        // before Register looks at it.
        file.seekp(100);
        file.put(byte);
    }

    struct Case {
        const char* name;
        std::filesystem::path library;
    };
    const Case cases[] = {
        {"outside the folder", outside},
        {"link leading outside", link},
        {"not approved", unapproved},
        {"changed after approval", changed},
        {"missing", providers_ / "libvelmora_cuda_c.so"},
        {"the folder itself", providers_},
    };
    for (const Case& c : cases) {
        const Status status = Register(c.library);
        EXPECT_EQ(status.code, StatusCode::OptionalUnavailable) << c.name;
        // rfind with position 0 can match at the start alone, so this is a starts-with check that
        // leaves the rest of the message open.
        EXPECT_EQ(status.message.rfind("Private CUDA provider registration failed: ", 0), 0u)
            << c.name << ": " << status.message;
    }
    // Nothing was registered: an approved library is still accepted.
    EXPECT_TRUE(Register(first_).ok());
}

// The call passes neither folder nor approvals and so relies on the defaults: the approval list is
// empty, and first_, which Register accepts, is refused.
TEST_F(CudaRegistration, ProductBuildApprovesNoProvider) {
    EXPECT_TRUE(ApprovedCudaProviderArtifacts().empty());
    const Status status = EnsureCudaExecutionProviderRegistered(first_);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message.rfind("Private CUDA provider registration failed: ", 0), 0u) << status.message;
}

}  // namespace
}  // namespace velmora::inference
