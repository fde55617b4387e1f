/*
 * Checks a streaming 64-bit hash, its field framing, the hashing of strided rows and the
 * prepared-source fingerprint against XXH64 from the xxHash library. The helpers rebuild each
 * expected byte stream by hand, so a changed tag, identifier, length or field order shows up as a
 * different value. The row tests also cover the contract around the hash: status, number of rows
 * done, polls of the cancel callback, and an output that stays untouched on failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <xxhash.h>

#include "inference/ExactContentFingerprint.h"
#include "inference/LivePortraitRecords.h"

namespace velmora::inference {
namespace {

// Expected values come from the xxHash library over byte streams written out by hand.
uint64_t Reference(const std::string& bytes, uint64_t seed = 0) { return XXH64(bytes.data(), bytes.size(), seed); }

// Shifting takes the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 and
// six zero bytes.
std::string Le64(uint64_t value) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return bytes;
}

// Tag, identifier and length take eight bytes each, so a field costs 24 bytes on top of its
// content. The length keeps neighbouring fields from sharing bytes unnoticed.
std::string Framed(uint64_t id, const std::string& bytes) { return "vlfield1" + Le64(id) + Le64(bytes.size()) + bytes; }

std::string FramedU64(uint64_t id, uint64_t value) { return Framed(id, Le64(value)); }

// Only a view: the string must outlive it. A temporary argument lasts until the end of the full
// expression, which is enough for a direct call.
std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Bytes that do not repeat with any short period, so a misplaced stripe or tail byte shows.
std::string Pattern(std::size_t length, uint32_t salt = 1) {
    std::string bytes(length, '\0');
    // The salt picks the starting state, so equal length and salt give equal bytes on each run.
    // The unsigned arithmetic wraps by definition.
    uint32_t state = 0x9E3779B9u * salt + 7u;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of a generator that wraps at a power of two
        // repeat after short periods.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST(ExactContentFingerprint64, MatchesPublishedXxh64ForEveryTailShapeAndSeed) {
    // A stream that was never updated must equal the hash of no bytes at all.
    EXPECT_EQ(ExactContentFingerprint64(0).Finish(), XXH64(nullptr, 0, 0));
    // The largest seed makes the additions on the seed wrap, which must happen as in the library.
    const uint64_t seeds[] = {0, 1, 0x9E3779B185EBCA87ull, std::numeric_limits<uint64_t>::max()};
    // Every tail length (0..31 bytes after the stripes), below and above one stripe, and a long input.
    std::vector<std::size_t> lengths;
    // Lengths up to 31 never fill a 32-byte stripe, and 70 is two stripes and six bytes, so short
    // input and each tail length after a stripe both occur.
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    lengths.push_back(1000);
    lengths.push_back(4099);
    for (uint64_t seed : seeds) {
        for (std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " length " << length);
            // The salt follows the length, so a shorter input is not simply the beginning of the
            // next longer one.
            const std::string data = Pattern(length, static_cast<uint32_t>(length) + 3);
            // The one-shot function and the stream are each compared with the library, so an error
            // common to both would still be found.
            EXPECT_EQ(ExactContentFingerprint(Bytes(data), seed), Reference(data, seed));
            ExactContentFingerprint64 stream(seed);
            stream.Update(Bytes(data));
            EXPECT_EQ(stream.Finish(), Reference(data, seed));
        }
    }
}

TEST(ExactContentFingerprint64, SplittingTheStreamDoesNotChangeTheValue) {
    // An odd offset into the buffer so that whole stripes are read from unaligned memory too.
    const std::string buffer = Pattern(301);
    // 298 bytes are left: nine stripes of 32 and a tail of 10. The last split hands them over in
    // one call.
    const std::string data = buffer.substr(3);
    const uint64_t expected = Reference(data);
    const std::vector<std::vector<std::size_t>> splits = {
        {1},            // byte by byte
        {31, 1},        // fills the stripe buffer exactly
        {33},           // one stripe and a byte each time
        {5, 0, 60, 2},  // empty pieces change nothing; pieces straddle stripe boundaries
        {64, 7},       {298},
    };
    for (const std::vector<std::size_t>& pieces : splits) {
        SCOPED_TRACE(testing::Message() << "first piece " << pieces.front());
        ExactContentFingerprint64 stream;
        std::size_t offset = 0;
        // The loop runs on the offset and goes round the piece list as often as needed. An empty
        // piece makes no progress, so each list needs at least one piece above zero.
        for (std::size_t k = 0; offset < data.size(); ++k) {
            // The minimum cuts the last piece to what is left: with pieces of 33, nine calls cover
            // 297 bytes and the tenth gets one.
            const std::size_t n = std::min(pieces[k % pieces.size()], data.size() - offset);
            stream.Update(std::as_bytes(std::span(data.data() + offset, n)));
            offset += n;
        }
        EXPECT_EQ(stream.Finish(), expected);
    }
}

TEST(ExactContentFingerprint64, FinishLeavesTheStreamOpenAndCopiesAreIndependent) {
    const std::string first = Pattern(45, 2);
    const std::string second = Pattern(20, 3);
    ExactContentFingerprint64 stream;
    stream.Update(Bytes(first));
    // 45 bytes leave 13 pending after the first stripe. Finish must mix them in without using them
    // up, or the second call would give another value.
    const uint64_t once = stream.Finish();
    EXPECT_EQ(stream.Finish(), once);
    EXPECT_EQ(once, Reference(first));

    // The copy must own its pending bytes. The 20 bytes added to the original next complete its
    // second stripe, 45 + 20 = 65, and must not show in the snapshot.
    const ExactContentFingerprint64 snapshot = stream;
    stream.Update(Bytes(second));
    EXPECT_EQ(stream.Finish(), Reference(first + second));
    EXPECT_EQ(snapshot.Finish(), once);
}

TEST(ExactContentFingerprint64, FramesFieldsWithTagIdentifierAndLength) {
    {
        // Unsigned field 7 with value 1: exactly these 32 bytes.
        const std::string expected = std::string("vlfield1") + std::string("\x07\0\0\0\0\0\0\0", 8) +
                                     std::string("\x08\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0", 8);
        // Guards the literals above: without the explicit length of 8, each string would end at
        // its first zero byte.
        ASSERT_EQ(expected.size(), 32u);
        ExactContentFingerprint64 stream;
        stream.AddUnsignedField(7, 1);
        EXPECT_EQ(stream.Finish(), Reference(expected));
    }
    {
        // An unsigned field is the field of its eight little-endian bytes.
        const uint64_t value = 0x0102030405060708ull;
        ExactContentFingerprint64 unsignedField;
        unsignedField.AddUnsignedField(0xFFFFFFFFFFFFFFF0ull, value);
        ExactContentFingerprint64 byteField;
        byteField.AddField(0xFFFFFFFFFFFFFFF0ull, Bytes(Le64(value)));
        EXPECT_EQ(unsignedField.Finish(), byteField.Finish());
        EXPECT_EQ(unsignedField.Finish(), Reference(FramedU64(0xFFFFFFFFFFFFFFF0ull, value)));
    }
    {
        // Text and empty fields, appended to bytes fed without framing.
        const std::string label = "velmora-full-content-xxh64-v1";
        ExactContentFingerprint64 stream;
        // Three unframed bytes first, so the fields after them do not start on an eight-byte
        // boundary of the stream.
        stream.Update(Bytes("raw"));
        stream.AddField(1, label);
        // An empty field is not skipped: it still adds its 24 bytes of tag, identifier and zero
        // length, whether given as bytes or as text.
        stream.AddField(2, std::span<const std::byte>());
        stream.AddField(3, std::string_view());
        EXPECT_EQ(stream.Finish(), Reference("raw" + Framed(1, label) + Framed(2, "") + Framed(3, "")));
    }
    {
        // The same bytes moved from one field into the next give another stream.
        ExactContentFingerprint64 a;
        a.AddField(1, std::string_view("ab"));
        a.AddField(2, std::string_view("c"));
        ExactContentFingerprint64 b;
        b.AddField(1, std::string_view("a"));
        b.AddField(2, std::string_view("bc"));
        EXPECT_NE(a.Finish(), b.Finish());
    }
}

// The rows fingerprint's stream for rows given top-down as strings.
std::string RowsStream(const std::vector<std::string>& rows, uint64_t rowBytes, uint64_t layout) {
    std::string stream = Framed(1, "velmora-full-content-xxh64-v1") + FramedU64(2, rows.size()) +
                         FramedU64(3, rowBytes) + FramedU64(4, layout);
    // Each row is preceded by its index, so the header fields 1 to 4 come once while 10 and 11
    // repeat per row. With no rows the stream ends after the header.
    for (std::size_t i = 0; i < rows.size(); ++i) stream += FramedU64(10, i) + Framed(11, rows[i]);
    return stream;
}

TEST(ExactContentFingerprintRows, FeedsStridedRowsTopDownAndBottomUp) {
    constexpr uint64_t kRows = 5;
    constexpr uint64_t kRowBytes = 45;  // more than one stripe, not a multiple of it
    // A stride of 53 leaves eight padding bytes after each 45-byte row.
    constexpr int64_t kStride = 53;
    std::vector<std::string> rows;
    for (uint64_t i = 0; i < kRows; ++i) rows.push_back(Pattern(kRowBytes, static_cast<uint32_t>(i) + 10));
    // Computed from the logical rows alone, so each memory layout below has to reach this same
    // value.
    const uint64_t expected = Reference(RowsStream(rows, kRowBytes, 3));

    // Top-down, with padding bytes between the rows that must not be read into the value.
    std::string topDown(kRows * kStride, '\x5a');
    for (uint64_t i = 0; i < kRows; ++i) topDown.replace(i * kStride, kRowBytes, rows[i]);
    uint64_t fingerprint = 0;
    // Starts at a number that is not a possible row count here, so a counter that was never
    // written would show.
    uint64_t done = 99;
    Status status = ExactContentFingerprintRows(topDown.data(), kRows, kRowBytes, kStride, 3, {}, fingerprint, &done);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(status.message.empty());
    EXPECT_EQ(fingerprint, expected);
    EXPECT_EQ(done, kRows);

    // The same rows stored upwards in memory: the first row is the last in the buffer.
    std::string bottomUp(kRows * kStride, '\x33');
    for (uint64_t i = 0; i < kRows; ++i) bottomUp.replace((kRows - 1 - i) * kStride, kRowBytes, rows[i]);
    fingerprint = 0;
    // The address is that of logical row 0, at offset 4 * 53 = 212; the negative stride then walks
    // down to offset 0. The row counter is left out, as it is optional.
    status = ExactContentFingerprintRows(bottomUp.data() + (kRows - 1) * kStride, kRows, kRowBytes, -kStride, 3, {},
                                         fingerprint);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(fingerprint, expected);

    // Rows stored back to back (stride of exactly the row, and minus the row).
    std::string packed;
    for (const std::string& row : rows) packed += row;
    fingerprint = 0;
    ASSERT_TRUE(ExactContentFingerprintRows(packed.data(), kRows, kRowBytes, kRowBytes, 3, {}, fingerprint).ok());
    EXPECT_EQ(fingerprint, expected);
    std::string packedUp;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) packedUp += *it;
    fingerprint = 0;
    // The cast comes before the minus because the row size is unsigned and would wrap if negated
    // first. Row 0 starts at 4 * 45 = 180.
    ASSERT_TRUE(ExactContentFingerprintRows(packedUp.data() + (kRows - 1) * kRowBytes, kRows, kRowBytes,
                                            -static_cast<int64_t>(kRowBytes), 3, {}, fingerprint)
                    .ok());
    EXPECT_EQ(fingerprint, expected);

    // The layout word is part of the value.
    ASSERT_TRUE(ExactContentFingerprintRows(packed.data(), kRows, kRowBytes, kRowBytes, 4, {}, fingerprint).ok());
    EXPECT_EQ(fingerprint, Reference(RowsStream(rows, kRowBytes, 4)));
}

TEST(ExactContentFingerprintRows, DegenerateShapesThatAreAccepted) {
    const std::string one = Pattern(12);
    // The rows member holds the logical rows from which the expected stream is built, apart from
    // the address and stride handed to the function.
    struct Case {
        const char* name;
        const void* first;
        uint64_t rowCount;
        uint64_t rowBytes;
        int64_t stride;
        std::vector<std::string> rows;
    };
    // The smallest 64-bit integer has no positive counterpart, yet it is accepted here: with fewer
    // than two rows, or with empty rows, no step between rows has to be taken.
    const Case cases[] = {
        {"no rows: label and header only", nullptr, 0, 12, 0, {}},
        {"no rows, any address and stride", one.data(), 0, 12, std::numeric_limits<int64_t>::min(), {}},
        {"one row, zero stride", one.data(), 1, 12, 0, {one}},
        {"one row, unrepresentable stride", one.data(), 1, 12, std::numeric_limits<int64_t>::min(), {one}},
        {"empty rows from a null address", nullptr, 3, 0, 0, {"", "", ""}},
        {"empty rows, any stride", nullptr, 3, 0, std::numeric_limits<int64_t>::min(), {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int polls = 0;
        const CancelCallback cancel = [&polls] {
            ++polls;
            return false;
        };
        uint64_t fingerprint = 0;
        uint64_t done = 99;
        const Status status =
            ExactContentFingerprintRows(c.first, c.rowCount, c.rowBytes, c.stride, 3, cancel, fingerprint, &done);
        ASSERT_TRUE(status.ok()) << status.message;
        // The row size is hashed even when there are no rows, so the first two cases still carry
        // 12 in the header.
        EXPECT_EQ(fingerprint, Reference(RowsStream(c.rows, c.rowBytes, 3)));
        EXPECT_EQ(done, c.rowCount);
        // Empty rows are polled like others: three of them give four polls.
        EXPECT_EQ(polls, static_cast<int>(c.rowCount) + 1) << "once per row and once at the end";
    }
}

TEST(ExactContentFingerprintRows, RejectsUnusableAddressesAndStrides) {
    const std::string data = Pattern(64);
    struct Case {
        const void* first;
        uint64_t rowCount;
        uint64_t rowBytes;
        int64_t stride;
        const char* message;
    };
    // The second case breaks two rules and expects the address message, which fixes the order of
    // the checks. Strides of 3, -3 and 0 would make rows of four bytes overlap.
    const Case cases[] = {
        {nullptr, 1, 4, 4, "Fingerprint rows require a valid first-row address"},
        {nullptr, 2, 4, std::numeric_limits<int64_t>::min(), "Fingerprint rows require a valid first-row address"},
        {data.data(), 2, 4, std::numeric_limits<int64_t>::min(), "Fingerprint row stride is not representable"},
        {data.data(), 2, 4, 3, "Fingerprint row stride is smaller than logical row"},
        {data.data(), 2, 4, -3, "Fingerprint row stride is smaller than logical row"},
        {data.data(), 2, 4, 0, "Fingerprint row stride is smaller than logical row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.message << " stride " << c.stride);
        bool polled = false;
        // A marker value, so that any write to the output on a rejected call is noticed.
        uint64_t fingerprint = 0xABCDull;
        uint64_t done = 99;
        const Status status = ExactContentFingerprintRows(
            c.first, c.rowCount, c.rowBytes, c.stride, 3,
            [&polled] {
                polled = true;
                return false;
            },
            fingerprint, &done);
        EXPECT_EQ(status.code, StatusCode::InvalidLayout);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
        EXPECT_EQ(fingerprint, 0xABCDull) << "the output is left untouched";
        // Unlike the fingerprint, the counter is written on rejection: it drops from 99 to 0.
        EXPECT_EQ(done, 0u);
        // The arguments are checked before the first poll, so a rejected call never runs the
        // caller's code.
        EXPECT_FALSE(polled);
    }
}

TEST(ExactContentFingerprintRows, StopsWhenTheCallbackAsksOrThrows) {
    const std::string data = Pattern(4 * 16);
    struct Case {
        const char* name;
        int stopAtPoll;  // 1-based poll that stops the work
        bool throws;
        uint64_t rowsDone;
    };
    // Four rows give five polls, one before each row and one at the end. Stopping at poll 3
    // therefore leaves two rows done.
    const Case cases[] = {
        {"before the first row", 1, false, 0},         {"before the third row", 3, false, 2},
        {"a throw before the second row", 2, true, 1}, {"at the final check", 5, false, 4},
        {"a throw at the final check", 5, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int polls = 0;
        const CancelCallback cancel = [&] {
            if (++polls < c.stopAtPoll) return false;
            // The exception must not leave the function: it has to come back as the same Cancelled
            // status as a plain request to stop.
            if (c.throws) throw std::runtime_error("stop");
            return true;
        };
        uint64_t fingerprint = 0xABCDull;
        uint64_t done = 99;
        const Status status = ExactContentFingerprintRows(data.data(), 4, 16, 16, 3, cancel, fingerprint, &done);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "Exact content fingerprint cancelled");
        EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
        // Even when the final check stops the work and all four rows are hashed, no fingerprint is
        // handed out.
        EXPECT_EQ(fingerprint, 0xABCDull);
        EXPECT_EQ(done, c.rowsDone);
        // Once told to stop, the function must not ask again.
        EXPECT_EQ(polls, c.stopAtPoll);
    }
}

TEST(PreparedSourceFingerprint, FullSizeSourceHashesItsFloatBytes) {
    // A full-size, all-zero source: the value of the framed stream, which is not 0.
    std::vector<float> feature(kPreparedFeatureValueCount, 0.0f);
    // 63 values are 21 keypoints with three coordinates each, matching the dimensions written
    // below.
    std::vector<float> keypoints(63, 0.0f);
    // Field 2 holds the number of dimensions, and the dimensions follow under consecutive
    // identifiers from 10. The keypoints repeat this scheme with 30 and 40.
    std::string stream = Framed(1, "velmora-prepared-decoder-source-v2") + FramedU64(2, 5);
    // The product is 2097152 values, or 8388608 bytes at four bytes per float.
    const uint64_t featureDims[] = {1, 32, 16, 64, 64};
    for (uint64_t i = 0; i < 5; ++i) stream += FramedU64(10 + i, featureDims[i]);
    // A positive float zero is four zero bytes, so the content can be written as plain zeros
    // without converting the vector.
    stream += Framed(20, std::string(feature.size() * 4, '\0'));
    stream += FramedU64(30, 3);
    const uint64_t keypointDims[] = {1, 21, 3};
    for (uint64_t i = 0; i < 3; ++i) stream += FramedU64(40 + i, keypointDims[i]);
    stream += Framed(50, std::string(keypoints.size() * 4, '\0'));
    const uint64_t expected = Reference(stream);
    ASSERT_NE(expected, 0u);
    EXPECT_EQ(PreparedDecoderSourceFingerprint(feature, keypoints), expected);

    // One changed element anywhere changes the identity.
    feature[kPreparedFeatureValueCount - 1] = -0.0f;
    EXPECT_NE(PreparedDecoderSourceFingerprint(feature, keypoints), expected);
}

}  // namespace
}  // namespace velmora::inference
