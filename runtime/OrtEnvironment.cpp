/*
 * Creates the process's single ONNX Runtime environment on first use, tears it down on request,
 * and registers at most one CUDA provider library with it. The environment, the registered flag
 * and the remembered library path form one shared state, and one mutex guards all three.
 * Registration takes that mutex twice: first to settle the quick answers, then, after the library
 * has been checked without it, to look again and load. A shutdown returns the state to its start,
 * so a later call builds a new environment.
 */
#include "runtime/OrtEnvironmentInternal.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "install/ModelIntegrity.h"
#include "runtime/ProviderConfiguration.h"
#include "runtime/RuntimeDiagnostics.h"

namespace velmora::inference {

namespace {

// In the field order of OrtThreadPoolPolicy: intra-op 0, inter-op 1, spin 0. kPolicyIdentity
// spells out the same three values by hand, so a change here needs the matching change there.
constexpr OrtThreadPoolPolicy kPolicy{0, 1, 0};
constexpr std::string_view kPolicyIdentity = "ort-global-pool-v1:intra=default;inter=1;spin=0";
// Stops the build when an edit changes the length of the text. An edit that keeps 47 characters,
// such as inter=2, still compiles.
static_assert(kPolicyIdentity.size() == 47);

// Registration and unregistration must pass the same name, because the runtime finds the library
// by it.
constexpr const char* kCudaRegistrationName = "velmora.cuda";
constexpr const char* kRegistrationFailed = "Private CUDA provider registration failed: ";

// Allocated once and never deleted, so that code running during static destruction can still lock
// it. The mutex is not recursive: code that holds it must call EnsureEnvironmentLocked, as
// OrtEnvironment would lock it a second time.
std::mutex& EnvironmentMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// Held in a never-destroyed holder: an environment still alive at process exit is left to the
// operating system instead of being released while the runtime's own statics are torn down.
std::unique_ptr<Ort::Env>& EnvironmentPointer() {
    static auto* pointer = new std::unique_ptr<Ort::Env>();
    return *pointer;
}

// True only while the current environment has the library registered. Read and write it with the
// environment mutex held.
bool& CudaRegistered() {
    static bool registered = false;
    return registered;
}

// The absolute path as the caller named it, with symbolic links not followed, since later requests
// are compared with it before any link is resolved. Empty while nothing is registered; guarded by
// the environment mutex.
std::filesystem::path& CudaLibrary() {
    static auto* path = new std::filesystem::path();
    return *path;
}

// The caller holds the environment mutex, which makes the null test and the creation one step.
Ort::Env& EnsureEnvironmentLocked() {
    std::unique_ptr<Ort::Env>& pointer = EnvironmentPointer();
    if (pointer) return *pointer;
    Ort::ThreadingOptions threading;
    threading.SetGlobalIntraOpNumThreads(kPolicy.global_intra_op_threads);
    threading.SetGlobalInterOpNumThreads(kPolicy.global_inter_op_threads);
    threading.SetGlobalSpinControl(kPolicy.global_spin_control);
    auto environment = std::make_unique<Ort::Env>(threading, ORT_LOGGING_LEVEL_WARNING, "velmora");
    WriteRuntimeDiagnosticLine(std::string("onnxruntime thread_policy=") + std::string(kPolicyIdentity));
    // Published last: if creating the environment or writing the diagnostic line throws, the
    // pointer stays null and the next call tries again.
    pointer = std::move(environment);
    return *pointer;
}

// The one place where a provider library meets the integrity check.
Status VerifyCudaProviderArtifact(const std::filesystem::path& library, const ApprovedProviderArtifact& approved) {
    return VerifyProviderArtifactWithExactIdentity(library, approved.file_name, approved.size, approved.sha256,
                                                   CancelCallback());
}

// Why the library may not be loaded, or nothing when it is an approved file in the provider folder.
// resolved receives the checked file with symbolic links followed; that file is what gets loaded.
std::optional<std::string> RefusalOfProviderArtifact(const std::filesystem::path& absolute,
                                                     const std::filesystem::path& providers_directory,
                                                     std::span<const ApprovedProviderArtifact> approved,
                                                     std::filesystem::path& resolved) {
    // Both paths are made canonical, which requires them to exist, so that the comparison below
    // can work on path text alone.
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(providers_directory, error);
    if (error) return "the provider folder " + providers_directory.string() + " is not available";
    resolved = std::filesystem::canonical(absolute, error);
    if (error) return absolute.string() + " does not exist";
    if (!std::filesystem::is_regular_file(resolved, error) || error) {
        return absolute.string() + " is not a regular file";
    }
    // With the folder /a/providers, the file /a/providers/x gives "x" and passes, while /a/other/x
    // gives "../other/x" and is refused. A file in a subfolder passes too.
    const std::filesystem::path relative = resolved.lexically_relative(folder);
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return absolute.string() + " is not inside the provider folder " + folder.string();
    }
    // The name comes from the file that a link leads to, so the link's own name plays no part in
    // the approval.
    const std::string name = resolved.filename().string();
    const ApprovedProviderArtifact* match = nullptr;
    for (const ApprovedProviderArtifact& candidate : approved) {
        if (candidate.file_name == name) {
            match = &candidate;
            break;
        }
    }
    if (match == nullptr) return name + " is not an approved CUDA provider";
    const Status verified = VerifyCudaProviderArtifact(resolved, *match);
    if (!verified.ok()) return verified.message;
    return std::nullopt;
}

}  // namespace

const OrtThreadPoolPolicy& GlobalOrtThreadPoolPolicy() noexcept { return kPolicy; }

std::string_view GlobalOrtThreadPoolPolicyIdentity() noexcept { return kPolicyIdentity; }

Ort::Env& OrtEnvironment() {
    std::lock_guard<std::mutex> lock(EnvironmentMutex());
    return EnsureEnvironmentLocked();
}

void ShutdownOrtEnvironment() noexcept {
    try {
        std::lock_guard<std::mutex> lock(EnvironmentMutex());
        std::unique_ptr<Ort::Env>& pointer = EnvironmentPointer();
        // Registration always creates the environment first, so without one there is no library to
        // unregister.
        if (!pointer) return;
        if (CudaRegistered()) {
            // Must come before the reset, as it needs the live environment. If it throws, the
            // flag, the path and the environment all stay as they were.
            pointer->UnregisterExecutionProviderLibrary(kCudaRegistrationName);
            CudaRegistered() = false;
            CudaLibrary().clear();
        }
        pointer.reset();
    } catch (...) {
    }
}

// With this empty list the one-argument registration cannot accept a library: even a file inside
// the provider folder ends as not approved.
std::span<const ApprovedProviderArtifact> ApprovedCudaProviderArtifacts() noexcept { return {}; }

Status EnsureCudaExecutionProviderRegistered(const std::filesystem::path& library) {
    std::filesystem::path providers;
    try {
        // Finding the folder can throw, for instance when the current directory cannot be read;
        // the caller gets a status instead.
        providers = DefaultProviderDirectory();
    } catch (const std::exception& e) {
        return Status(StatusCode::OptionalUnavailable, std::string(kRegistrationFailed) + e.what());
    }
    return EnsureCudaExecutionProviderRegistered(library, providers, ApprovedCudaProviderArtifacts());
}

Status EnsureCudaExecutionProviderRegistered(const std::filesystem::path& library,
                                             const std::filesystem::path& providers_directory,
                                             std::span<const ApprovedProviderArtifact> approved) {
    try {
        std::filesystem::path absolute;
        {
            std::lock_guard<std::mutex> lock(EnvironmentMutex());
            EnsureEnvironmentLocked();
            absolute = std::filesystem::absolute(library);
            if (CudaRegistered()) {
                // Repeating a registration with the same path succeeds without checking the file
                // again.
                if (CudaLibrary() == absolute) return Status::Success();
                return Status(StatusCode::OptionalUnavailable,
                              "A different Velmora CUDA provider is already registered");
            }
        }
        // Hashing a provider library takes a while; it runs without the environment mutex so that
        // session creation on other threads is not held up.
        std::filesystem::path resolved;
        if (auto refusal = RefusalOfProviderArtifact(absolute, providers_directory, approved, resolved)) {
            return Status(StatusCode::OptionalUnavailable, std::string(kRegistrationFailed) + *refusal);
        }
        std::lock_guard<std::mutex> lock(EnvironmentMutex());
        // The mutex was free during the check, so another thread may have shut the environment
        // down or registered a library. Both are looked at again.
        Ort::Env& environment = EnsureEnvironmentLocked();
        if (CudaRegistered()) {
            if (CudaLibrary() == absolute) return Status::Success();
            return Status(StatusCode::OptionalUnavailable, "A different Velmora CUDA provider is already registered");
        }
        // Copied before the library is registered, because a copy can throw. After the
        // registration only a move and a flag assignment remain, so the record cannot miss a
        // loaded library.
        std::filesystem::path remembered = absolute;
        environment.RegisterExecutionProviderLibrary(kCudaRegistrationName, resolved.native());
        CudaLibrary() = std::move(remembered);
        CudaRegistered() = true;
        return Status::Success();
    } catch (const std::exception& e) {
        return Status(StatusCode::OptionalUnavailable, std::string(kRegistrationFailed) + e.what());
    }
}

}  // namespace velmora::inference
