#pragma once

// Proof that a file is an approved one before it is loaded: its name, exact size and SHA-256 must
// equal an expectation. Verifications of one file identity share one hashing flight; a small pool
// of workers hashes; a success is remembered for the life of the process so that an unchanged file
// is hashed once. A non-zero status from any entry point means the file must not be loaded.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"

namespace velmora::inference {

// One expected file.
struct IntegrityExpectation {
    std::filesystem::path path;
    std::string name;  // the file name the path must end in
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters
    bool provider_artifact = false;
};

// Snapshot of the process-wide counters; each field is read atomically, the seven together are not
// one consistent instant.
struct ModelIntegrityCounters {
    uint64_t hash_jobs_started = 0;
    uint64_t mebibyte_blocks_hashed = 0;
    uint64_t memo_hits = 0;
    uint64_t coalesced_waiters = 0;
    uint64_t cancelled_waiters = 0;
    uint64_t prefetches_queued = 0;
    uint64_t peak_concurrent_hashes = 0;
};

// Looks `name` up in the approved-model allowlist. Absent: false, `out` untouched.
bool ApprovedModelExpectation(const std::filesystem::path& path, std::string_view name, IntegrityExpectation& out);

// Verifies an allowlisted model: code 6 when `name` is not allowlisted (checked before anything else).
Status VerifyApprovedModel(const std::filesystem::path& path, std::string_view name, const CancelCallback& cancel);

// Verifies a file against an exact name, size and digest.
Status VerifyModelWithExactIdentity(const std::filesystem::path& path, std::string_view name, uint64_t size,
                                    std::string_view sha256, const CancelCallback& cancel);

// As VerifyModelWithExactIdentity for an execution-provider artifact: the key ignores the file's
// status-change time and the flight keeps running when its waiters cancel.
Status VerifyProviderArtifactWithExactIdentity(const std::filesystem::path& path, std::string_view name, uint64_t size,
                                               std::string_view sha256, const CancelCallback& cancel);

// The content of one verified model file, read from the very descriptor whose identity was proven,
// so that what is loaded is what was hashed even if another file is renamed over the path at any
// moment. Only the readers below fill one; a default-constructed record holds no bytes. Copies
// share the bytes.
class VerifiedModelBytes {
public:
    VerifiedModelBytes() = default;

    const std::filesystem::path& path() const noexcept { return path_; }
    const unsigned char* data() const noexcept { return bytes_ ? bytes_->data() : nullptr; }
    size_t size() const noexcept { return bytes_ ? bytes_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }

private:
    friend struct VerifiedModelBytesAccess;
    std::filesystem::path path_;
    std::shared_ptr<const std::vector<unsigned char>> bytes_;
};

// As VerifyApprovedModel, and on success `out` holds the verified content; on failure `out` is
// untouched.
Status ReadApprovedModel(const std::filesystem::path& path, std::string_view name, const CancelCallback& cancel,
                         VerifiedModelBytes& out);

// As VerifyModelWithExactIdentity, and on success `out` holds the verified content; on failure
// `out` is untouched.
Status ReadModelWithExactIdentity(const std::filesystem::path& path, std::string_view name, uint64_t size,
                                  std::string_view sha256, const CancelCallback& cancel, VerifiedModelBytes& out);

// Queues background verification of the expectations, largest file first, and returns at once.
void PrefetchIntegrityVerification(std::vector<IntegrityExpectation> expectations);

// Cancels queued and running flights, stops the workers and joins them. Verification works again
// afterwards (new workers start on demand).
void ShutdownModelIntegrityVerification();

ModelIntegrityCounters ModelIntegrityVerificationStatistics();

// How many hashing workers may run for a reported hardware concurrency: half of it, at most 4, and
// 1 when fewer than 2 threads (or none) are reported.
size_t ModelIntegrityWorkerLimit(unsigned reported_hardware_threads) noexcept;

// One row of the approved-model allowlist.
struct ApprovedModelRow {
    std::string name;
    uint64_t size = 0;
    std::string sha256;
};

// The rows compiled into this build, in table order. The digests come from the model-set digest
// file the build was configured with; a build without one approves no model.
std::vector<ApprovedModelRow> CompiledApprovedModels();

// SHA-256 (64 lower-case hexadecimal digits) identifying the approved model set built in.
const char* CompiledModelSetSha256() noexcept;

// True when the build approves the synthetic test models it generated (headless demo builds).
bool CompiledModelSetIsSynthetic() noexcept;

// Test seam: replaces the allowlist that VerifyApprovedModel and ApprovedModelExpectation consult
// and returns the rows it held before. Call while no verification runs.
std::vector<ApprovedModelRow> ReplaceApprovedModelAllowlistForTesting(std::vector<ApprovedModelRow> rows);

}  // namespace velmora::inference
