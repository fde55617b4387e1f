/*
 * Checks how one face, asked for by its rank, is chosen and followed through solved segments.
 * SolutionBuilder assembles a solution by hand, SelectSegment turns it into a track index per
 * frame plus an end state, and the next segment takes that end state to go on with the same face.
 * The later tests put the analysis cache on top, which stores selections per key and mode and
 * computes earlier segments when they are needed. Track indices hold only within one solution, so
 * the same face may have another index in the next.
 */
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FakeTrackSource.h"
#include "tracking/FaceTrackAnalysisInternal.h"

namespace velmora {
namespace {

using testing::ColourOfBin;
using tracking_internal::SegmentSelection;
using tracking_internal::SelectionKey;
using tracking_internal::SelectionMode;
using tracking_internal::SelectSegment;
using tracking_internal::SolvedSegments;
using tracking_internal::TrackColour;

// Segments of 100 frames, 10 frames of overlap, chains of two segments.
const SegmentLayout kLayout{0, 199, 100, 10, 2};

// A square box with five keypoints in a row at half its height, from 0.3 to 0.7 of its width.
// Moving or scaling the box carries the keypoints along.
FaceDetection Face(double x, double y, double size, double score = 0.9) {
    FaceDetection d;
    d.x = x;
    d.y = y;
    d.width = size;
    d.height = size;
    d.score = score;
    for (int k = 0; k < 5; ++k) d.keypoints[k] = {x + size * (0.3 + 0.1 * k), y + size * 0.5};
    return d;
}

using Detections = std::vector<std::optional<FaceDetection>>;

Detections Steady(int count, const FaceDetection& face) { return Detections(static_cast<size_t>(count), face); }

// A segment solution assembled by hand: records, keys, shot starts and tracks.
class SolutionBuilder {
public:
    // Slot 0 of the records and keys stands for the frame before the window, and the last slot for
    // the frame after it. The keys of two segments are equal on shared frames only if both use the
    // same prefix, which decides whether a face can be carried across.
    SolutionBuilder(const SegmentLayout& layout, int64_t segment, const std::string& keyPrefix = "f")
        : layout_(layout) {
        solution_.segment = segment;
        std::tie(solution_.windowStart, solution_.windowEnd) = layout.Window(segment);
        for (int64_t f = solution_.windowStart - 1; f <= solution_.windowEnd + 1; ++f) {
            // The frame after the window gets neither record nor key, even when it lies in the
            // clip.
            const bool inside = f >= layout.first && f <= layout.last && f <= solution_.windowEnd;
            records_.push_back(inside ? std::make_shared<FrameAnalysisRecord>() : nullptr);
            FrameRecordKey key;
            if (inside) {
                key.sourceIdentity = keyPrefix + std::to_string(f);
                key.width = 1920;
                key.height = 1080;
            }
            solution_.keys.push_back(key);
        }
        solution_.shotStarts.assign(static_cast<size_t>(solution_.windowEnd - solution_.windowStart + 1), 0);
    }

    // A track from frame `first`; each detection (or gap) occupies one frame.
    int32_t Track(int64_t first, const Detections& detections, const FaceColour& colour = ColourOfBin(0)) {
        FaceTrack track;
        // Ids start at 1, while the value returned below is the index into the track list, which
        // is what a selection stores.
        track.id = static_cast<int32_t>(solution_.tracks.size()) + 1;
        // Tracks count frames from the window start: in segment 1, whose window begins at 90,
        // frame 95 becomes 5.
        track.firstFrame = first - solution_.windowStart;
        for (size_t j = 0; j < detections.size(); ++j) {
            TrackObservation o;
            if (detections[j]) {
                // The slot is one more than the window-relative frame because of the leading slot,
                // so frame 95 in segment 1 is slot 6.
                auto& record =
                    records_[static_cast<size_t>(first + static_cast<int64_t>(j) - solution_.windowStart + 1)];
                // The observation holds the position of the detection among the frame's
                // candidates, taken before the detection is appended. A gap keeps the default,
                // which Build recognises as negative.
                o.detection = static_cast<int32_t>(record->candidates.size());
                record->candidates.push_back({*detections[j], colour});
            }
            track.observations.push_back(o);
        }
        track.lastFrame = track.firstFrame + static_cast<int64_t>(track.observations.size()) - 1;
        solution_.tracks.push_back(track);
        return static_cast<int32_t>(solution_.tracks.size()) - 1;
    }
    // The frame must lie inside the window of the segment, as it is turned directly into an index.
    void Cut(int64_t frame) { solution_.shotStarts[static_cast<size_t>(frame - solution_.windowStart)] = 1; }
    // Has to be called before Build, which creates the smoothed crops in the order of the tracks.
    // Indices returned earlier for the two tracks then refer to each other's place.
    void SwapTracks(size_t a, size_t b) { std::swap(solution_.tracks[a], solution_.tracks[b]); }

    std::shared_ptr<const SegmentSolution> Build() {
        // Works on a copy, so the builder keeps its own solution without the smoothed crops; the
        // records themselves are shared.
        SegmentSolution s = solution_;
        s.records.assign(records_.begin(), records_.end());
        for (const FaceTrack& track : s.tracks) {
            // One entry per frame of the track. Gaps stay unmeasured, so entries remain aligned
            // with the observations.
            std::vector<CropMeasurement> m(track.observations.size());
            for (size_t j = 0; j < m.size(); ++j) {
                if (track.observations[j].detection < 0) continue;
                const FaceDetection& d = records_[static_cast<size_t>(track.firstFrame + static_cast<int64_t>(j) + 1)]
                                             ->candidates[static_cast<size_t>(track.observations[j].detection)]
                                             .detection;
                m[j].measured = true;
                // The crop size is the square root of the box area, which for these square boxes
                // is simply the side.
                m[j].crop = CropTransformFromGeometry(BoxCentre(d), std::sqrt(d.width * d.height), 0.0, 512);
                m[j].confidence = 0.9;
            }
            // Tracks and smoothed crops are parallel lists, so this must add exactly one crop per
            // track. Its first frame is a clip frame, not a relative one.
            s.smoothed.push_back(SmoothCropTrack(s.windowStart + track.firstFrame, m, CropTrackParameters{}));
        }
        return std::make_shared<const SegmentSolution>(std::move(s));
    }

private:
    SegmentLayout layout_;
    SegmentSolution solution_;
    std::vector<std::shared_ptr<FrameAnalysisRecord>> records_;
};

// When a segment continues another, the earlier selection and the solution it was made from are
// passed together, since the track indices in the first have a meaning only in the second.
SegmentSelection Select(const SegmentSolution& s, uint64_t ordinal, const SegmentSelection* previous = nullptr,
                        const SegmentSolution* previousSolution = nullptr) {
    return SelectSegment(s, kLayout, ordinal, TrackSelectionParameters{}, previous, previousSolution);
}

// The list starts at the first frame of the selection, so the frame must lie between its first and
// last.
int32_t TrackAt(const SegmentSelection& s, int64_t frame) { return s.track[static_cast<size_t>(frame - s.first)]; }
size_t At(const SegmentSelection& s, int64_t frame) { return static_cast<size_t>(frame - s.first); }

TEST(TrackSelection, OrdinalIsResolvedByTheRanking) {
    SolutionBuilder b(kLayout, 0);
    // The tracks cover the whole window of 110 frames, but the selection reports only the 100
    // frames the segment owns.
    const int32_t small = b.Track(0, Steady(110, Face(100, 100, 100)));
    const int32_t large = b.Track(0, Steady(110, Face(1200, 500, 200)));
    const auto s = b.Build();
    const SegmentSelection first = Select(*s, 0);
    const SegmentSelection second = Select(*s, 1);
    const SegmentSelection third = Select(*s, 2);
    EXPECT_EQ(first.first, 0);
    EXPECT_EQ(first.last, 99);
    ASSERT_EQ(first.track.size(), 100u);
    for (int64_t f = 0; f <= 99; ++f) {
        // The larger face ranks first although it was added second, so the ordinal is not the
        // order of the tracks.
        EXPECT_EQ(TrackAt(first, f), large);
        EXPECT_EQ(TrackAt(second, f), small);
        // There are only two faces, so ordinal 2 finds none: track -1 and chain 0 on each frame.
        EXPECT_EQ(TrackAt(third, f), -1);
        EXPECT_EQ(first.chain[At(first, f)], 1);
        EXPECT_EQ(third.chain[At(third, f)], 0);
        EXPECT_EQ(first.anchor[At(first, f)], 0);
        EXPECT_EQ(first.eligible[At(first, f)], 2u);
        EXPECT_EQ(third.eligible[At(third, f)], 2u);  // unresolved: the tracks alive at the frame
    }
    EXPECT_TRUE(first.end.anchored);
    EXPECT_EQ(first.end.current, large);
    EXPECT_EQ(first.end.referenceFrame, 99);
    EXPECT_TRUE(first.end.referenceColour.valid);
    EXPECT_FALSE(third.end.anchored);
}

TEST(TrackSelection, ALateSecondFaceResolvesTheWholeShot) {
    SolutionBuilder b(kLayout, 0);
    const int32_t a = b.Track(0, Steady(110, Face(800, 300, 200)));
    const int32_t late = b.Track(40, Steady(70, Face(200, 300, 120)));
    const auto s = b.Build();
    // The second face exists only from frame 40, where the ordinal can first be resolved. That
    // frame becomes the anchor for the whole shot, so frames 0 to 39 count as resolved even though
    // they have no track.
    const SegmentSelection second = Select(*s, 1);
    for (int64_t f = 0; f <= 99; ++f) {
        EXPECT_EQ(second.chain[At(second, f)], 1) << f;
        EXPECT_EQ(second.anchor[At(second, f)], 40) << f;
        EXPECT_EQ(second.eligible[At(second, f)], 2u) << f;
        EXPECT_EQ(TrackAt(second, f), f < 40 ? -1 : late) << f;
    }
    const SegmentSelection first = Select(*s, 0);
    EXPECT_EQ(TrackAt(first, 50), a);
    // The count is the one at the anchor, frame 0, where a single face was present, although two
    // are alive at frame 50.
    EXPECT_EQ(first.eligible[At(first, 50)], 1u);
}

TEST(TrackSelection, AShotCutResolvesTheFaceAfresh) {
    SolutionBuilder b(kLayout, 0);
    const int32_t a1 = b.Track(0, Steady(60, Face(800, 300, 200)));
    b.Track(0, Steady(60, Face(100, 300, 100)));
    b.Track(60, Steady(50, Face(800, 300, 100)));
    const int32_t b2 = b.Track(60, Steady(50, Face(100, 300, 200)));
    // After the cut the larger face is on the left. Following by position would stay at x = 800;
    // ranking again at frame 60 moves to x = 100.
    b.Cut(60);
    const auto s = b.Build();
    const SegmentSelection first = Select(*s, 0);
    EXPECT_EQ(TrackAt(first, 59), a1);
    EXPECT_EQ(TrackAt(first, 60), b2);
    EXPECT_EQ(first.anchor[At(first, 59)], 0);
    EXPECT_EQ(first.anchor[At(first, 60)], 60);
}

// A followed face whose track ends at frame 30 and a candidate successor that begins at 35.
struct SuccessorCase {
    const char* name;
    // The gate is measured in diagonals of the reference box, 100 x 1.4142 = 141.42 pixels, so an
    // offset of 104 is 0.735 of one.
    double dx;      // successor offset in pixels (reference diagonal 141.42)
    double scale;   // successor side over the reference side
    bool gapInRun;  // the successor misses its second frame
    bool expected;
};

TEST(TrackSelection, SuccessorGates) {
    const SuccessorCase cases[] = {
        {"within the grown gate", 104.0, 1.0, false, true},  // 0.735 diagonals, gate 0.75
        {"beyond the gate", 108.0, 1.0, false, false},       // 0.764 diagonals
        {"linear size 1.49", 0.0, 1.49, false, true},
        {"linear size 1.5", 0.0, 1.5, false, false},  // ln 1.5 is just above the limit
        {"no detection in its first frames", 0.0, 1.0, true, false},
    };
    for (const SuccessorCase& c : cases) {
        SolutionBuilder b(kLayout, 0);
        const int32_t a = b.Track(0, Steady(31, Face(500, 300, 100)));
        // Scaling keeps the corner and so moves the centre: a side of 150 shifts it by 25 pixels
        // each way, 0.25 diagonals. That is far inside the gate, so only the size can refuse that
        // case.
        Detections next = Steady(75, Face(500 + c.dx, 300, 100 * c.scale));
        // Removes the detection at frame 36, the second frame of the successor.
        if (c.gapInRun) next[1].reset();
        const int32_t successor = b.Track(35, next);
        const auto s = b.Build();
        const SegmentSelection sel = Select(*s, 0);
        EXPECT_EQ(TrackAt(sel, 30), a) << c.name;
        EXPECT_EQ(TrackAt(sel, 32), -1) << c.name;
        // Between the two tracks the face is absent but still resolved: the track is -1 while the
        // chain stays 1.
        EXPECT_EQ(sel.chain[At(sel, 32)], 1) << c.name;
        EXPECT_EQ(TrackAt(sel, 35), c.expected ? successor : -1) << c.name;
        // A candidate refused at its start is still refused at frame 90, though it is alive there.
        EXPECT_EQ(TrackAt(sel, 90), c.expected ? successor : -1) << c.name;
    }
}

TEST(TrackSelection, SuccessorThatQualifiesOnlyLaterIsNeverTaken) {
    SolutionBuilder b(kLayout, 0);
    b.Track(0, Steady(31, Face(500, 300, 100)));
    Detections next = Steady(75, Face(500, 300, 100));
    // Only frame 35 is off, by 400 pixels or about 2.8 diagonals. From frame 36 on the track lies
    // exactly where the lost face was, which must not help it.
    next[0] = Face(900, 300, 100);  // its first detection is far away
    b.Track(35, next);
    const auto s = b.Build();
    const SegmentSelection sel = Select(*s, 0);
    for (int64_t f = 31; f <= 99; ++f) EXPECT_EQ(TrackAt(sel, f), -1) << f;
}

// Splits the weight over two bins. Multiplying by 7 modulo 64 gives different numbers different
// bins, so colours that differ in the face histogram also differ in the one below it.
FaceColour Mixed(int a, int b) {
    FaceColour c;
    c.face[static_cast<size_t>(a)] = 0.5f;
    c.face[static_cast<size_t>(b)] = 0.5f;
    c.below[static_cast<size_t>((a * 7) % 64)] = 0.5f;
    c.below[static_cast<size_t>((b * 7) % 64)] = 0.5f;
    c.valid = true;
    return c;
}

TEST(TrackSelection, TwoSuccessorsAreTellApartByColourOnly) {
    for (bool tie : {false, true}) {
        SolutionBuilder b(kLayout, 0);
        b.Track(0, Steady(31, Face(500, 300, 100)), ColourOfBin(0));
        // In the tie both successors put half their weight into the bins for 0 and differ only in
        // the other half, so neither is closer to the followed face.
        const FaceColour first = tie ? Mixed(0, 1) : ColourOfBin(0);
        const FaceColour second = tie ? Mixed(0, 2) : ColourOfBin(5);
        // The successors start 5 pixels to the right and 5 to the left of the lost face, at the
        // same frame and size, so position cannot decide between them.
        const int32_t near = b.Track(33, Steady(70, Face(505, 300, 100)), first);
        b.Track(33, Steady(70, Face(495, 300, 100)), second);
        const auto s = b.Build();
        const SegmentSelection sel = Select(*s, 0);
        // When colour does not decide either, no successor is taken; a wrong face would be worse
        // than none in the expected result.
        EXPECT_EQ(TrackAt(sel, 33), tie ? -1 : near) << tie;
        EXPECT_EQ(TrackAt(sel, 60), tie ? -1 : near) << tie;
    }
}

TEST(TrackSelection, TrackColourAveragesTheLatestValidColours) {
    SolutionBuilder b(kLayout, 0);
    const int32_t a = b.Track(0, Steady(20, Face(500, 300, 100)), ColourOfBin(3));
    const auto s = b.Build();
    // The track ended at frame 19, but asking at frame 50 still finds its latest colours. Asking
    // at -1, before its first frame, finds none and gives an invalid colour.
    const FaceColour c = TrackColour(*s, a, 50);
    ASSERT_TRUE(c.valid);
    EXPECT_FLOAT_EQ(c.face[3], 1.0f);
    EXPECT_FALSE(TrackColour(*s, a, -1).valid);
}

// Two faces, the larger one leaving after bigLast. Segment 0 lists the larger face first; segment 1
// lists A (the smaller face) first, so continuing a face needs the votes on the overlap frames.
struct CarryFixture {
    // Two neighbouring solutions of the same scene, whose windows share frames 90 to 109.
    std::shared_ptr<const SegmentSolution> zero, one;
};

CarryFixture Carry(const std::string& secondKeys, int64_t bigLast = 199) {
    CarryFixture fixture;
    SolutionBuilder zero(kLayout, 0);
    // Segment 0 sees frames up to 109 only, so a face that stays until 199 gets 110 detections
    // here, and one that leaves at 95 gets 96.
    zero.Track(0, Steady(static_cast<int>(std::min<int64_t>(bigLast, 109) + 1), Face(800, 300, 200)));
    zero.Track(0, Steady(110, Face(200, 300, 100)));
    fixture.zero = zero.Build();
    SolutionBuilder one(kLayout, 1, secondKeys);
    // Counted from the window start at 90: a last frame of 199 gives 110 detections, and one of 95
    // gives 6.
    one.Track(90, Steady(static_cast<int>(bigLast - 89), Face(800, 300, 200)));
    one.Track(90, Steady(110, Face(200, 300, 100)));
    one.SwapTracks(0, 1);  // A is track 0 here
    fixture.one = one.Build();
    return fixture;
}

TEST(TrackSelection, TheFollowedFaceIsCarriedIntoTheNextSegment) {
    const CarryFixture carried = Carry("f");
    const SegmentSelection zero = Select(*carried.zero, 1);
    // Ordinal 1 is the smaller face, which has index 1 in this solution and index 0 in the next.
    EXPECT_EQ(TrackAt(zero, 99), 1);
    const SegmentSelection one = Select(*carried.one, 1, &zero, carried.zero.get());
    EXPECT_EQ(one.first, 100);
    EXPECT_EQ(one.last, 199);
    EXPECT_EQ(TrackAt(one, 100), 0);
    EXPECT_EQ(TrackAt(one, 199), 0);
    EXPECT_EQ(one.anchor[At(one, 150)], 0);  // resolved in the previous segment

    // Without identical records on the overlap the votes fail and the face is lost.
    const CarryFixture changed = Carry("g");
    // The selection made from the other fixture can be reused, because segment 0 is built the same
    // way whatever prefix segment 1 has.
    const SegmentSelection lost = Select(*changed.one, 1, &zero, changed.zero.get());
    EXPECT_EQ(TrackAt(lost, 100), -1);
    EXPECT_TRUE(lost.end.lost);
    // The face counts as resolved but lost. It is not chosen afresh by its rank, which could
    // silently switch to another person.
    EXPECT_EQ(lost.chain[At(lost, 100)], 1);
}

TEST(TrackSelection, StoredSelectionsPerKeyAndMode) {
    const CarryFixture fixture = Carry("f");
    const SolvedSegments solved{{0, fixture.zero}, {1, fixture.one}};
    FaceTrackAnalysisCache cache(1 << 20, 8);
    auto& impl = cache.ImplForTesting();

    // Segment 1 is not a chain start: both modes share one selection.
    const auto restart = impl.Selection(1, kLayout, 1, SelectionMode::Restart, solved);
    const auto continued = impl.Selection(1, kLayout, 1, SelectionMode::Continue, solved);
    ASSERT_NE(restart, nullptr);
    // Compares pointers: both modes must return the same stored object, not just equal contents.
    EXPECT_EQ(restart, continued);
    EXPECT_EQ(TrackAt(*restart, 150), 0);
    EXPECT_EQ(impl.selections.size(), 2u);  // segments 1 and 0
    // Segment 0 has no predecessor to continue from, so its two modes also share one entry and the
    // count stays at 2.
    EXPECT_EQ(impl.Selection(0, kLayout, 1, SelectionMode::Continue, solved),
              impl.Selection(0, kLayout, 1, SelectionMode::Restart, solved));
    EXPECT_EQ(impl.selections.size(), 2u);

    // With chains of one segment, segment 1 restarts: the modes are stored apart. The larger face
    // leaves at frame 95, so afresh face 0 is A while the continued selection has lost its face.
    const CarryFixture leaving = Carry("f", 95);
    const SolvedSegments leavingSolved{{0, leaving.zero}, {1, leaving.one}};
    // The last value is the chain length; with 1, each segment is a chain start.
    const SegmentLayout everySegment{0, 199, 100, 10, 1};
    const auto fresh = impl.Selection(1, everySegment, 0, SelectionMode::Restart, leavingSolved);
    const auto carried = impl.Selection(1, everySegment, 0, SelectionMode::Continue, leavingSolved);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(carried, nullptr);
    EXPECT_NE(fresh, carried);
    EXPECT_EQ(TrackAt(*fresh, 150), 0);
    EXPECT_EQ(TrackAt(*carried, 150), -1);
    EXPECT_TRUE(carried->end.lost);
    // Two entries from before, the two modes of segment 1, and one selection of segment 0 under
    // the new layout and ordinal.
    EXPECT_EQ(impl.selections.size(), 5u);

    // A missing solution gives no selection.
    EXPECT_EQ(impl.Selection(1, kLayout, 0, SelectionMode::Restart, SolvedSegments{{1, fixture.one}}), nullptr);
    EXPECT_EQ(impl.Selection(1, kLayout, 0, SelectionMode::Restart, SolvedSegments{{0, fixture.zero}}), nullptr);

    // Invalidation makes the stored selections unreachable.
    cache.InvalidateSelection();
    EXPECT_TRUE(impl.selections.empty());
    const auto recomputed = impl.Selection(1, kLayout, 1, SelectionMode::Restart, solved);
    // The old object is still held by the local pointer, so a new one cannot take its address and
    // the comparison is reliable.
    EXPECT_NE(recomputed, restart);
    EXPECT_EQ(recomputed->track, restart->track);
}

TEST(TrackSelection, TheMapIsEmptiedOnceItHoldsMoreThan512) {
    const CarryFixture fixture = Carry("f");
    const SolvedSegments solved{{0, fixture.zero}};
    // The limit is checked before the new selection is added: 512 stored entries are kept and
    // become 513, while 513 are dropped and leave only the new one.
    for (size_t stored : {512u, 513u}) {
        FaceTrackAnalysisCache cache(1 << 20, 8);
        auto& impl = cache.ImplForTesting();
        {
            // The block releases the lock before Selection is called, as a std::mutex must not be
            // locked again by the thread that holds it.
            std::lock_guard<std::mutex> lock(impl.selectionMutex);
            for (size_t i = 0; i < stored; ++i) {
                SelectionKey key;
                // Ordinals from 1000 upward keep the filler keys distinct from each other and from
                // the ordinal 0 requested below.
                key.ordinal = 1000 + i;
                impl.selections.emplace(key, std::make_shared<const SegmentSelection>());
            }
        }
        ASSERT_NE(impl.Selection(0, kLayout, 0, SelectionMode::Restart, solved), nullptr);
        EXPECT_EQ(impl.selections.size(), stored == 512u ? 513u : 1u);
    }
}

}  // namespace
}  // namespace velmora
