/*
 * Computes XXH64 as a stream and builds framed fields and strided rows on top of it. Bytes enter
 * through Update, which runs whole 32-byte stripes through four lanes and buffers a shorter rest;
 * Finish folds the lanes, the total length and that rest into the digest without changing them.
 * AddField sends a header and then the value through Update, so the order of fields is part of the
 * digest. ExactContentFingerprintRows checks address and stride, feeds the layout and then the
 * rows.
 */
#include "inference/ExactContentFingerprint.h"

#include <bit>
#include <cstring>
#include <limits>

namespace velmora::inference {
namespace {

// The multipliers of XXH64; changing one changes the digests and ends agreement with other XXH64
// implementations.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

constexpr unsigned char kFieldTag[8] = {'v', 'l', 'f', 'i', 'e', 'l', 'd', '1'};

// The hash reads its input as little-endian words whatever the machine's byte order.
uint64_t Load64(const unsigned char* p) noexcept {
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Copying the bytes instead of casting the pointer allows input at any alignment.
        std::memcpy(&value, p, sizeof value);
    } else {
        // Starts at the most significant byte, p[7], so the bytes 01 02 followed by six zeros give
        // 0x0201 here too.
        for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    }
    return value;
}

uint32_t Load32(const unsigned char* p) noexcept {
    uint32_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, p, sizeof value);
    } else {
        for (int i = 3; i >= 0; --i) value = (value << 8) | p[i];
    }
    return value;
}

// The rotation brings high bits down to where the next multiplication can spread them upwards
// again. Sums and products wrap modulo 2^64, as the algorithm expects.
uint64_t Round(uint64_t accumulator, uint64_t input) noexcept {
    accumulator += input * kPrime2;
    accumulator = std::rotl(accumulator, 31);
    return accumulator * kPrime1;
}

uint64_t MergeRound(uint64_t hash, uint64_t lane) noexcept {
    hash ^= Round(0, lane);
    return hash * kPrime1 + kPrime4;
}

void LittleEndian64(uint64_t value, unsigned char (&bytes)[8]) noexcept {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

// The unsigned wrap-around is intended: with seed 0 the last lane starts at 2^64 - kPrime1.
ExactContentFingerprint64::ExactContentFingerprint64(uint64_t seed) noexcept
    : seed_(seed), lanes_{seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1} {}

void ExactContentFingerprint64::ProcessStripe(const unsigned char* stripe) noexcept {
    for (int lane = 0; lane < 4; ++lane) lanes_[lane] = Round(lanes_[lane], Load64(stripe + 8 * lane));
}

// Moves the lanes alone: unlike Update, it neither counts the bytes in totalLength_ nor touches
// the buffer.
void ExactContentFingerprint64::ProcessStripe(std::span<const std::byte, kStripeBytes> stripe) noexcept {
    ProcessStripe(reinterpret_cast<const unsigned char*>(stripe.data()));
}

void ExactContentFingerprint64::Update(std::span<const std::byte> bytes) noexcept {
    std::size_t remaining = bytes.size();
    // Leaves before any memcpy, as an empty span may carry a null pointer.
    if (remaining == 0) return;
    const unsigned char* input = reinterpret_cast<const unsigned char*>(bytes.data());
    totalLength_ += remaining;

    // Between calls buffered_ stays below 32, since a buffer that becomes exactly full is
    // processed at once. With 20 bytes buffered and 50 arriving, 12 complete the stripe, 32 go
    // straight through the lanes and 6 end up in the buffer.
    if (buffered_ + remaining < kStripeBytes) {
        std::memcpy(stripe_ + buffered_, input, remaining);
        buffered_ += remaining;
        return;
    }
    if (buffered_ != 0) {
        const std::size_t fill = kStripeBytes - static_cast<std::size_t>(buffered_);
        std::memcpy(stripe_ + buffered_, input, fill);
        ProcessStripe(stripe_);
        input += fill;
        remaining -= fill;
        buffered_ = 0;
    }
    // Whole stripes straight from the caller's memory; only the tail is buffered. The lanes live in
    // locals here: stores to the member array could alias the input bytes, which would make the
    // compiler reload and store every lane on every stripe.
    if (remaining >= kStripeBytes) {
        uint64_t v0 = lanes_[0];
        uint64_t v1 = lanes_[1];
        uint64_t v2 = lanes_[2];
        uint64_t v3 = lanes_[3];
        do {
            v0 = Round(v0, Load64(input));
            v1 = Round(v1, Load64(input + 8));
            v2 = Round(v2, Load64(input + 16));
            v3 = Round(v3, Load64(input + 24));
            input += kStripeBytes;
            remaining -= kStripeBytes;
        } while (remaining >= kStripeBytes);
        lanes_[0] = v0;
        lanes_[1] = v1;
        lanes_[2] = v2;
        lanes_[3] = v3;
    }
    // Whatever was buffered before has been consumed by now, so the rest goes to the start of the
    // buffer.
    if (remaining != 0) std::memcpy(stripe_, input, remaining);
    buffered_ = remaining;
}

void ExactContentFingerprint64::AddField(uint64_t id, std::span<const std::byte> bytes) noexcept {
    unsigned char header[24];
    std::memcpy(header, kFieldTag, sizeof kFieldTag);
    unsigned char word[8];
    LittleEndian64(id, word);
    // The length in the header keeps neighbouring fields apart: the texts "ab" and "c" give a
    // different stream from "a" and "bc".
    std::memcpy(header + 8, word, 8);
    LittleEndian64(static_cast<uint64_t>(bytes.size()), word);
    std::memcpy(header + 16, word, 8);
    Update(std::as_bytes(std::span(header)));
    Update(bytes);
}

void ExactContentFingerprint64::AddField(uint64_t id, std::string_view text) noexcept {
    AddField(id, std::as_bytes(std::span(text.data(), text.size())));
}

void ExactContentFingerprint64::AddUnsignedField(uint64_t id, uint64_t value) noexcept {
    unsigned char bytes[8];
    LittleEndian64(value, bytes);
    AddField(id, std::as_bytes(std::span(bytes)));
}

uint64_t ExactContentFingerprint64::Finish() const noexcept {
    uint64_t hash = 0;
    // The lanes carry input only after a whole stripe; shorter input starts from the seed and
    // enters through the tail loops alone.
    if (totalLength_ >= kStripeBytes) {
        hash = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) + std::rotl(lanes_[3], 18);
        for (uint64_t lane : lanes_) hash = MergeRound(hash, lane);
    } else {
        hash = seed_ + kPrime5;
    }
    hash += totalLength_;

    const unsigned char* tail = stripe_;
    uint64_t left = buffered_;
    // At most 31 bytes are left. A rest of 15 is taken as one 8-byte word, one 4-byte word and
    // three single bytes.
    while (left >= 8) {
        hash ^= Round(0, Load64(tail));
        hash = std::rotl(hash, 27) * kPrime1 + kPrime4;
        tail += 8;
        left -= 8;
    }
    if (left >= 4) {
        hash ^= static_cast<uint64_t>(Load32(tail)) * kPrime1;
        hash = std::rotl(hash, 23) * kPrime2 + kPrime3;
        tail += 4;
        left -= 4;
    }
    while (left > 0) {
        hash ^= static_cast<uint64_t>(*tail) * kPrime5;
        hash = std::rotl(hash, 11) * kPrime1;
        ++tail;
        --left;
    }

    // Multiplication carries bits only upwards, so the shifts between the products bring the high
    // bits back into the low ones.
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    hash ^= hash >> 32;
    return hash;
}

uint64_t ExactContentFingerprint(std::span<const std::byte> bytes, uint64_t seed) noexcept {
    ExactContentFingerprint64 fingerprint(seed);
    fingerprint.Update(bytes);
    return fingerprint.Finish();
}

Status ExactContentFingerprintRows(const void* firstRow, uint64_t rowCount, uint64_t rowBytes, int64_t rowStride,
                                   uint64_t layout, const CancelCallback& cancel, uint64_t& fingerprint,
                                   uint64_t* rowsDone) {
    if (rowsDone != nullptr) *rowsDone = 0;
    if (firstRow == nullptr && rowCount != 0 && rowBytes != 0) {
        return Status::Error(StatusCode::InvalidLayout, "Fingerprint rows require a valid first-row address");
    }
    // The stride matters only when there is a second row with bytes to reach.
    if (rowCount >= 2 && rowBytes != 0) {
        // Negating the smallest int64 would overflow, so it is refused before the magnitude is
        // taken.
        if (rowStride == std::numeric_limits<int64_t>::min()) {
            return Status::Error(StatusCode::InvalidLayout, "Fingerprint row stride is not representable");
        }
        const uint64_t magnitude = static_cast<uint64_t>(rowStride < 0 ? -rowStride : rowStride);
        if (magnitude < rowBytes) {
            return Status::Error(StatusCode::InvalidLayout, "Fingerprint row stride is smaller than logical row");
        }
    }

    ExactContentFingerprint64 stream(0);
    // The shape goes in ahead of the content, so 2 rows of 6 bytes and 3 rows of 4 differ even
    // over the same 12 bytes.
    stream.AddField(1, kFullContentFingerprintLabel);
    stream.AddUnsignedField(2, rowCount);
    stream.AddUnsignedField(3, rowBytes);
    stream.AddUnsignedField(4, layout);

    const std::byte* row = static_cast<const std::byte*>(firstRow);
    for (uint64_t i = 0; i < rowCount; ++i) {
        if (CancelRequested(cancel)) return Status::Error(StatusCode::Cancelled, "Exact content fingerprint cancelled");
        stream.AddUnsignedField(10, i);
        // Padding and stride stay out of the stream: equal 100-byte rows give the same fingerprint
        // at strides of 128 and -112.
        stream.AddField(11, std::span<const std::byte>(row, rowBytes == 0 ? 0 : static_cast<std::size_t>(rowBytes)));
        if (rowsDone != nullptr) *rowsDone = i + 1;
        // No step follows the last row, which keeps the pointer within the rows the caller
        // described.
        if (i + 1 < rowCount && rowBytes != 0) row += static_cast<std::ptrdiff_t>(rowStride);
    }
    if (CancelRequested(cancel)) return Status::Error(StatusCode::Cancelled, "Exact content fingerprint cancelled");

    fingerprint = stream.Finish();
    return Status::Success();
}

}  // namespace velmora::inference
