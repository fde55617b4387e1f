#pragma once

// File-level building blocks of model integrity verification: the identity key of one expectation
// applied to one unchanged file, the process-wide memo of keys already proven, and the hashing of
// one opened file with its re-checks. ModelIntegrity.h is the public face; this header is shared
// by the integrity module and its tests only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Status.h"

namespace velmora::inference {

// Names one expectation (size and digest) applied to one file in one exact state. Any change of
// the file's name, content, size, times, device or inode (or, except for provider artifacts, its
// status data such as permissions) makes the key stop matching.
struct VerificationKey {
    std::filesystem::path canonical_path;  // path the system reports for the open descriptor, lexically normal
    uint64_t expected_size = 0;
    std::string expected_sha256;
    int64_t file_size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;  // always 0 for provider artifacts
    int64_t created_ns = 0;  // birth time; 0 when the file system does not report one
    int64_t device = 0;
    std::array<uint8_t, 16> file_id{};  // inode in native byte order, then eight zero bytes
    bool provider_artifact = false;

    bool operator==(const VerificationKey& other) const;
};

struct VerificationKeyHash {
    size_t operator()(const VerificationKey& key) const noexcept;
};

// An open read-only descriptor together with the key captured from it. Owns the descriptor.
class OpenedArtifact {
public:
    int fd = -1;
    VerificationKey key;
    std::filesystem::path requested_path;  // exactly as the caller gave it

    OpenedArtifact() = default;
    ~OpenedArtifact();
    OpenedArtifact(OpenedArtifact&& other) noexcept;
    OpenedArtifact& operator=(OpenedArtifact&& other) noexcept;
    OpenedArtifact(const OpenedArtifact&) = delete;
    OpenedArtifact& operator=(const OpenedArtifact&) = delete;

    void Close() noexcept;
};

// Seconds and nanoseconds as nanoseconds since the epoch, saturated to the signed 64-bit range.
int64_t SaturatingNanoseconds(int64_t seconds, int64_t nanoseconds) noexcept;

// Opens path read-only and captures its key. On failure `out` is untouched and nothing stays open.
Status OpenVerificationArtifact(const std::filesystem::path& path, uint64_t expected_size,
                                std::string_view expected_sha256, bool provider_artifact, OpenedArtifact& out);

// Builds a key from the artifact's open descriptor; on failure `key` is untouched.
Status CaptureHandleKey(const OpenedArtifact& artifact, uint64_t expected_size, std::string_view expected_sha256,
                        VerificationKey& key);

// Whether the process-wide memo of proven keys holds `key`.
bool MemoContains(const VerificationKey& key);

// Returns true when nobody wants the result any more; a throw counts as true.
using AbandonmentPredicate = std::function<bool()>;

// Hashes the artifact's descriptor in 1 MiB blocks, re-checks that neither the open file nor the
// canonical and requested paths changed, compares the digest with the key's expectation and, on
// success, adds the key to the memo. When `retained` is given it receives exactly the bytes that
// entered the digest (whatever the outcome, so callers use it only on success).
Status CompleteVerification(const VerificationKey& key, OpenedArtifact& artifact, const AbandonmentPredicate& abandoned,
                            std::vector<unsigned char>* retained = nullptr);

// Reads the artifact's whole content from its descriptor into `bytes` and checks that the file's
// identity is still the artifact's key afterwards, so the content read is that of the file the key
// names. On failure `bytes` is unspecified.
Status ReadArtifactContent(OpenedArtifact& artifact, std::vector<unsigned char>& bytes);

// Reads of up to 1 MiB that returned data, over the life of the process.
uint64_t MebibyteBlocksHashed() noexcept;

// Test seam: called on the hashing thread after each block has entered the digest, with the
// requested path and the 0-based block index. Lets tests hold a hash in progress or change the
// file under it. Empty (the default) calls nothing.
using HashBlockObserver = std::function<void(const std::filesystem::path& requested_path, uint64_t block)>;
void SetHashBlockObserverForTesting(HashBlockObserver observer);

}  // namespace velmora::inference
