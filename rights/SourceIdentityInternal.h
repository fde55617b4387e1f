#pragma once

// The texts that identify a rights source: a file's locator (where it is and how it looks now,
// with a digest of at most 192 KiB of sampled content), its identity (SHA-256 of the whole
// content, taken only while the file provably stays unchanged), its reuse stamp (a digest of its
// stat data), and for an image sequence its locator, identity and observation key. Every hashed
// input except a file's own content is framed with a domain label.

#include "core/Cancellation.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::rights {

inline constexpr std::string_view kRightsSourceLocatorPrefix = "velmora-source-locator:file-stat-v1:";
inline constexpr std::string_view kRightsSourceIdentityPrefix = "velmora-source:file-sha256-v1:";
inline constexpr std::string_view kSequenceObservationPrefix = "velmora-sequence-observation-v1:";
inline constexpr std::size_t kMaxSequenceFrames = 50000;

// Shared with the rights ledger; text names by ToString, "unknown" outside the table.
enum class SourceLedgerStatus : uint32_t {
    Ok = 0,
    NotFound = 1,
    Cancelled = 2,
    InvalidArgument = 3,
    NotRegularFile = 4,
    FileChanged = 5,
    IoError = 6,
    TooLarge = 7,
    TooManyRecords = 8,
    Malformed = 9,
    IdentityMismatch = 10,
    ReceiptMismatch = 11,
    CryptographyUnavailable = 12,
    DurabilityFailure = 13,
    InternalFailure = 14,
};

const char* ToString(SourceLedgerStatus value) noexcept;

// The locator prefix followed by exactly 64 characters of '0'-'9' and 'a'-'f'.
bool IsWellFormedLocator(std::string_view text) noexcept;
// The identity prefix followed by exactly 64 characters of '0'-'9' and 'a'-'f'.
bool IsWellFormedIdentity(std::string_view text) noexcept;

struct SourceReuseStamp {
    std::string digest;  // 64 lower-case hex characters, empty when none
    bool valid = false;
};

// One media source made of numbered frame files; an entry may be empty.
struct RightsSequenceSource {
    int64_t first_frame = 0;
    int64_t last_frame = 0;
    std::vector<std::filesystem::path> frame_paths;
};

// Looks a frame's identity up by its locator; true with the identity when it is known.
using FrameIdentityLookup = std::function<bool(std::string_view frame_locator, std::string& identity)>;

// Every function clears its outputs first and fills them only on "ok".

SourceLedgerStatus ResolveRegularFileLocator(const std::filesystem::path& path, std::string& locator);
SourceLedgerStatus ComputeSampledContentDigest(const std::filesystem::path& path, std::string& hex);
// A stamp, only while the file still has the expected locator.
SourceLedgerStatus CaptureSourceReuseStamp(const std::filesystem::path& path, std::string_view expected_locator,
                                           SourceReuseStamp& stamp);
// The file's identity, only while the file keeps the expected locator throughout. The stamp,
// when asked for, describes the file as it was hashed (it may stay empty).
SourceLedgerStatus ComputeRegularFileIdentity(const std::filesystem::path& path, std::string_view expected_locator,
                                              std::string& identity, const CancelCallback& cancel,
                                              SourceReuseStamp* stamp = nullptr);
// Built from the frame paths alone; touches no file.
SourceLedgerStatus ComposeSequenceObservationKey(const RightsSequenceSource& sequence, std::string& key);
SourceLedgerStatus ResolveSequenceLocator(const RightsSequenceSource& sequence, std::string& locator,
                                          std::vector<std::string>* frame_locators, const CancelCallback& cancel);
// The frame identities gathered and the number of frames hashed are handed out on every exit,
// failures and cancellation included.
SourceLedgerStatus ComputeSequenceIdentity(const RightsSequenceSource& sequence,
                                           const std::vector<std::string>& frame_locators, std::string& identity,
                                           const CancelCallback& cancel, const FrameIdentityLookup& lookup,
                                           std::vector<std::string>* frame_identities = nullptr,
                                           uint64_t* frames_hashed = nullptr);

namespace internal {

// The inputs of a file locator, in hash order.
struct SampledLocatorFields {
    std::string_view kind;
    uint64_t reserved = 0;
    std::string_view path_bytes;  // 1 to 65,536 bytes
    uint64_t size = 0;
    int64_t modified_ns = 0;  // seconds * 1e9 + nanoseconds
    bool inode_stable = false;
    uint64_t inode = 0;  // 0 unless inode_stable
    std::array<unsigned char, 32> content_digest{};
};

SourceLedgerStatus ComposeSampledSourceLocator(const SampledLocatorFields& fields, std::string& locator);
// Per-frame texts are frame locators (empty when absent).
SourceLedgerStatus ComposeSequenceLocator(int64_t first_frame, int64_t last_frame,
                                          const std::vector<std::string>& frame_locators, std::string& locator);
// Per-frame texts are frame identities (empty when absent).
SourceLedgerStatus ComposeSequenceIdentity(int64_t first_frame, int64_t last_frame,
                                           const std::vector<std::string>& frame_identities, std::string& identity);

}  // namespace internal

}  // namespace velmora::rights
