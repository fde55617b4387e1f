#pragma once

// Exact 64-bit content fingerprints: XXH64 (the published algorithm) fed as a stream of framed
// fields, so that content of different kinds or layouts can never produce the same byte stream.
//
// A field is fed as the eight bytes "vlfield1", the field identifier (8 bytes little-endian), the
// field's byte length (8 bytes little-endian) and the bytes. Conventions of every fingerprint:
// seed 0; field 1 is the domain label text; signed 32-bit values are sign-extended before they are
// fed as unsigned fields; a float is fed as its bit pattern zero-extended to 64 bits, a double as
// its 64-bit pattern, float arrays as their raw little-endian bytes; text without a terminator.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "inference/PreparedSourceFingerprintInternal.h"

namespace velmora::inference {

inline constexpr std::string_view kFullContentFingerprintLabel = "velmora-full-content-xxh64-v1";

// The complete state of streaming XXH64 and nothing else: a plain copyable value without heap memory.
// Finish equals the XXH64 of everything fed, with the seed given at construction.
class ExactContentFingerprint64 {
public:
    static constexpr std::size_t kStripeBytes = 32;

    explicit ExactContentFingerprint64(uint64_t seed = 0) noexcept;

    // Feeds the bytes; any length and alignment, and how a stream is split into spans does not
    // change the result.
    void Update(std::span<const std::byte> bytes) noexcept;
    // One round of the four lane accumulators over a 32-byte stripe.
    void ProcessStripe(std::span<const std::byte, kStripeBytes> stripe) noexcept;

    void AddField(uint64_t id, std::span<const std::byte> bytes) noexcept;
    void AddField(uint64_t id, std::string_view text) noexcept;
    void AddUnsignedField(uint64_t id, uint64_t value) noexcept;

    // The digest of everything fed so far; the state is left as it is, so more can be fed.
    uint64_t Finish() const noexcept;

private:
    void ProcessStripe(const unsigned char* stripe) noexcept;

    uint64_t seed_ = 0;
    uint64_t totalLength_ = 0;
    uint64_t lanes_[4] = {};
    unsigned char stripe_[kStripeBytes] = {};
    uint64_t buffered_ = 0;
};

// The plain XXH64 of the bytes, without framing.
uint64_t ExactContentFingerprint(std::span<const std::byte> bytes, uint64_t seed) noexcept;

// Fingerprints `rowCount` rows of `rowBytes` bytes each, the first at `firstRow` and each next one
// `rowStride` bytes further (negative for rows stored bottom-up), straight from the caller's memory.
// `layout` describes the element layout (the renderer passes the channel count). The cancellation
// callback is asked before every row and once at the end; a throw counts as a request to stop.
// `rowsDone`, when given, counts the rows fed. On failure `fingerprint` is left untouched: code 3 for
// an unusable address or stride, code 1 when cancelled. The value is returned as computed, 0 included.
Status ExactContentFingerprintRows(const void* firstRow, uint64_t rowCount, uint64_t rowBytes, int64_t rowStride,
                                   uint64_t layout, const CancelCallback& cancel, uint64_t& fingerprint,
                                   uint64_t* rowsDone = nullptr);

}  // namespace velmora::inference
