// The attempt-local records of neighbour frames: the detail frame ledger, the triangular hold, the
// identities folded from keyframe shares and the hold, and the hold's neighbour acceptance.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {
namespace {

// The 64-bit FNV prime. The identity tests rebuild their expected values by hand with it: xor one
// field in, then multiply modulo 2^64, so both the order and the count of fields matter.
constexpr uint64_t kPrime = 0x100000001b3ull;

// 4 rows x 5 columns x 3 floats x 4 bytes give the 240; the byte expectations of the ledger test
// are multiples of it and change with this size.
cv::Mat Frame(float value) { return cv::Mat(4, 5, CV_32FC3, cv::Scalar::all(value)); }  // 240 bytes

// An entry carries a mask of the stages that still need its pixels. Done clears one stage across
// the entries, and the pixels go when the mask of an entry runs empty. The ledger reports through
// the caller's Statistics, which therefore has to outlive it.
TEST(DetailFrameLedger, HoldsEachFrameUntilItsLastStageIsDone) {
    DetailFrameLedger::Statistics stats;
    DetailFrameLedger ledger(stats);
    // Two stage bits on one frame: it takes both Done calls below to let it go, whichever comes
    // first.
    ledger.Store(-1, Frame(1.0f), "a", UhdTemporalDenoise | DetailConsistencyNeighbors);
    ledger.Store(1, Frame(2.0f), "b", OnDemandDetailCrop);
    ledger.Store(2, Frame(3.0f), "kept without a stage", 0);
    EXPECT_EQ(stats.bytes, 480u) << "a frame no stage needs is not held";
    EXPECT_EQ(stats.frames, 2);
    EXPECT_EQ(stats.peakBytes, 480u);
    EXPECT_EQ(ledger.FramesFor(UhdTemporalDenoise).size(), 1u);
    EXPECT_EQ(ledger.FramesFor(EnhancedDetailAnchors).size(), 0u);

    struct Lookup {
        int32_t offset;
        unsigned stage;
        bool found;
        int32_t violations;  // after the lookup
    };
    // The violation count is cumulative, so the order of the rows matters. Asking for a stored
    // frame with a stage it was not stored for adds one (rows two and three); an offset that was
    // never stored gives null without adding anything (row four stays at 2).
    for (const Lookup& l : {Lookup{-1, DetailConsistencyNeighbors, true, 0}, Lookup{-1, OnDemandDetailCrop, false, 1},
                            Lookup{2, UhdTemporalDenoise, false, 2}, Lookup{5, UhdTemporalDenoise, false, 2}}) {
        EXPECT_EQ(ledger.Find(l.offset, l.stage) != nullptr, l.found) << l.offset << "/" << l.stage;
        EXPECT_EQ(stats.violations, l.violations) << l.offset << "/" << l.stage;
    }

    ledger.Done(EnhancedDetailAnchors);  // no entry carries it
    EXPECT_EQ(stats.frames, 2);
    ledger.Done(UhdTemporalDenoise);
    EXPECT_EQ(stats.frames, 2) << "offset -1 still serves detail consistency";
    // This clears the last bit of offset -1 while offset 1 still waits for its crop stage, so one
    // frame of 240 bytes remains and the release counts as early.
    ledger.Done(DetailConsistencyNeighbors);
    EXPECT_EQ(stats.frames, 1);
    EXPECT_EQ(stats.bytes, 240u);
    EXPECT_EQ(stats.releasedEarly, 1);
    ledger.Done(DetailConsistencyNeighbors);
    EXPECT_EQ(stats.releasedEarly, 1) << "released exactly once";
    ledger.Done(OnDemandDetailCrop);
    EXPECT_EQ(stats.frames, 0);
    EXPECT_EQ(stats.bytes, 0u);
    EXPECT_EQ(stats.peakFrames, 2);
    EXPECT_EQ(ledger.Entries().size(), 3u) << "entries stay";
    EXPECT_EQ(DetailFrameLedger::Bytes(cv::Mat()), 0u);
}

// The weights are 1, 2, 3, 2, 1 for offsets -2 to 2, divided by the sum of the weights that took
// part. With all five that is 27 / 9 = 3; with only 0 and +1 it is (3 x 0.3 + 2 x 0.6) / 5 = 0.42.
// An outer sample counts only if the inner one on its side is present.
TEST(ReliabilityHold, TriangularAverageTable) {
    struct Case {
        const char* name;
        std::vector<HoldSample> samples;
        float expected;  // NaN: no centre
    };
    const float nan = std::nanf("");
    const std::vector<Case> cases = {
        {"centre only", {{0, true, true, 0.7f}}, 0.7f},
        {"all five",
         {{-2, true, true, 1}, {-1, true, true, 2}, {0, true, true, 3}, {1, true, true, 4}, {2, true, true, 5}},
         static_cast<float>((1 + 4 + 9 + 8 + 5) / 9.0)},
        {"+2 without +1 does not count", {{0, true, true, 0.3f}, {2, true, true, 1.0f}}, 0.3f},
        {"-2 without -1 does not count",
         {{-2, true, true, 1.0f}, {0, true, true, 0.3f}, {1, true, true, 0.6f}},
         static_cast<float>((0.9 + 1.2) / 5.0)},
        {"an absent inner sample", {{-1, false, true, 9.0f}, {-2, true, true, 9.0f}, {0, true, true, 0.5f}}, 0.5f},
        {"a later sample replaces an earlier one", {{0, true, true, 0.1f}, {0, true, true, 0.4f}}, 0.4f},
        {"offsets beyond two are ignored", {{0, true, true, 0.2f}, {3, true, true, 1.0f}}, 0.2f},
        {"no centre", {{-1, true, true, 1.0f}, {1, true, true, 1.0f}}, nan},
        {"absent centre", {{0, false, true, 1.0f}}, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float held = HoldTriangular(c.samples);
        // NaN compares unequal even to itself, so the float comparison below could not confirm a
        // missing centre.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(held));
        } else {
            EXPECT_FLOAT_EQ(held, c.expected);
        }
    }
}

TEST(ReliabilityHold, IdentitiesFoldTheirFieldsInOrder) {
    KeyframeShares shares;
    shares.count = 1;
    shares.shares[0].frame = 8;
    shares.shares[0].weight = 0.5;
    const KeyframeShot shot{4, 20};
    uint64_t h = (1ull ^ 0xd180ad0290f8e1fcull) * kPrime;
    h = ((h ^ 3ull) * kPrime ^ 524288ull) * kPrime;  // keyframe 8 - frame 5; 0.5 x 2^20
    // The shot ends are folded relative to the frame as well: 4 - 5 = -1 and 20 - 5 = 15. The
    // negative distance is sign-extended to 64 bits before the xor; a 32-bit conversion would give
    // another identity.
    h = ((h ^ static_cast<uint64_t>(int64_t{-1})) * kPrime ^ 15ull) * kPrime;
    EXPECT_EQ(KeyframeShareHash(shares, 5, shot), h);

    // The zeros are folded too: xor with 0 changes nothing, but the multiplication still happens,
    // so a fingerprint keeps its position in the identity.
    const std::array<uint64_t, 5> fingerprints{0, 11, 22, 0, 33};
    for (uint64_t window : {uint64_t{0}, uint64_t{77}}) {
        // A window identity of 0 is replaced by the FNV offset basis as the start value; any other
        // window identity is itself the start.
        uint64_t f = ((window != 0 ? window : 0xcbf29ce484222325ull) ^ 0x686f6c6431ull) * kPrime;
        for (uint64_t fingerprint : fingerprints) f = (f ^ fingerprint) * kPrime;
        // The three weights and the last value are folded as integers in steps of 1/1024: 0.5
        // becomes 512, 0.25 becomes 256, and -1.0 becomes -1024, again sign-extended.
        for (uint64_t quantised :
             {uint64_t{512}, uint64_t{1024}, uint64_t{256}, static_cast<uint64_t>(int64_t{-1024})}) {
            f = (f ^ quantised) * kPrime;
        }
        EXPECT_EQ(FoldHoldIdentity(window, fingerprints, {0.5f, 1.0f, 0.25f}, -1.0f), f) << window;
    }
}

// Builds a value that passes as a hold neighbour unless a test changes it. Against a reference
// with shift 0, the histogram intersection is min(1, 1 - shift) + min(0, shift) = 1 - shift.
ProductionRenderer::TemporalValue Localized(double histogramShift, double faceX) {
    ProductionRenderer::TemporalValue v;
    v.bounds = RenderRect{0, 0, 640, 480};
    v.localized = true;
    FaceDetection face;
    face.x = faceX;
    face.y = 100;
    face.width = 80;
    face.height = 80;
    face.score = 0.9;
    v.detections = {face};
    v.selectedIndex = 0;
    v.selected = face;
    // All mass in bin 0, except `histogramShift` of it moved to bin 1.
    v.lumaHistogram[0] = 1.0 - histogramShift;
    v.lumaHistogram[1] = histogramShift;
    return v;
}

TEST(ReliabilityHold, NeighboursMustContinueTheSameFaceInASimilarPicture) {
    const ProductionRenderer::TemporalValue reference = Localized(0.0, 100);
    struct Case {
        const char* name;
        ProductionRenderer::TemporalValue candidate;
        bool accepted;
    };
    std::vector<Case> cases;
    cases.push_back({"same picture", Localized(0.0, 102), true});
    // A shift of 0.65 leaves an intersection of 0.35, which is still accepted; the next row, 0.001
    // lower, is refused.
    cases.push_back({"intersection 0.35", Localized(0.65, 102), true});
    cases.push_back({"intersection 0.349", Localized(0.651, 102), false});
    ProductionRenderer::TemporalValue other = Localized(0.0, 102);
    other.pixelAspectRatio = 2.0;
    cases.push_back({"another pixel aspect ratio", other, false});
    ProductionRenderer::TemporalValue resized = Localized(0.0, 102);
    resized.bounds = RenderRect{0, 0, 640, 360};
    cases.push_back({"another frame size", resized, false});
    // Only the list is emptied. The localized flag, the selected index and the selected face stay
    // set, so the refusal has to come from the missing detections.
    ProductionRenderer::TemporalValue none = Localized(0.0, 102);
    none.detections.clear();
    cases.push_back({"no detection", none, false});
    ProductionRenderer::TemporalValue notLocalized = Localized(0.0, 102);
    notLocalized.localized = false;
    cases.push_back({"not localized", notLocalized, false});
    // The reference face spans 80 pixels from x = 100. At 102 the two still share 78 of them, at
    // 500 they share none.
    cases.push_back({"a face far away", Localized(0.0, 500), false});
    for (const Case& c : cases) {
        EXPECT_EQ(AcceptsHoldNeighbour(reference, nullptr, c.candidate), c.accepted) << c.name;
    }
}

}  // namespace
}  // namespace velmora::native
