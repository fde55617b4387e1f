/*
 * Checks how a clip is divided into overlapping segments, how one segment is solved into shots,
 * tracks and smoothed crops, and how a single frame is analysed by the real models. The layout
 * tests are pure arithmetic on frame numbers. The solving tests build per-frame records from a
 * fake clip, hand them to SolveSegment together with matching keys, and read the result by frame.
 * The last test goes the other way, from pixels through detector and refiner to landmarks in the
 * frame. Window-relative and clip-wide frame numbers both occur, so the base of each index
 * matters.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "FakeTrackSource.h"
#include "TrackingTestSupport.h"
#include "image/CropTransform.h"
#include "tracking/FrameAnalysis.h"

namespace velmora {
namespace {

using testing::FakeClip;
using testing::FakePerson;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SegmentLayout, ClipLayoutAndSegmentArithmetic) {
    const SegmentLayout clip = ClipTrackingLayout(0, 299);
    EXPECT_EQ(clip.first, 0);
    EXPECT_EQ(clip.last, 299);
    EXPECT_EQ(clip.segmentLength, 120);
    EXPECT_EQ(clip.overlap, 12);
    EXPECT_EQ(clip.chainLength, 6);
    EXPECT_TRUE(clip.Valid());
    // Fractional ends are rounded inward, 2.5 up to 3 and 10.2 down to 10, so no frame outside the
    // requested range is included.
    const SegmentLayout fractional = ClipTrackingLayout(2.5, 10.2);
    EXPECT_EQ(fractional.first, 3);
    EXPECT_EQ(fractional.last, 10);
    // A reversed range, a NaN, an end that is too large and an infinite start all give the same
    // empty range 0 to -1, while the segment constants stay filled in.
    for (const SegmentLayout& bad : {ClipTrackingLayout(5, 4), ClipTrackingLayout(kNan, 10),
                                     ClipTrackingLayout(0, 9e15), ClipTrackingLayout(-kInf, 3)}) {
        EXPECT_EQ(bad.first, 0);
        EXPECT_EQ(bad.last, -1);
        EXPECT_EQ(bad.segmentLength, 120);
        EXPECT_FALSE(bad.Valid());
    }

    // The frame is clamped to the clip before the division by 120: 1000 becomes 299, which lies in
    // segment 2.
    EXPECT_EQ(clip.SegmentOf(-5), 0);
    EXPECT_EQ(clip.SegmentOf(119), 0);
    EXPECT_EQ(clip.SegmentOf(120), 1);
    EXPECT_EQ(clip.SegmentOf(1000), 2);
    EXPECT_EQ(clip.Window(0), (std::pair<int64_t, int64_t>(0, 131)));
    // Segment 1 owns frames 120 to 239, and its window adds 12 on each side, giving 108 to 251.
    // The first and last windows are cut off at the ends of the clip.
    EXPECT_EQ(clip.Window(1), (std::pair<int64_t, int64_t>(108, 251)));
    EXPECT_EQ(clip.Window(2), (std::pair<int64_t, int64_t>(228, 299)));
    EXPECT_TRUE(clip.IsRestart(0));
    // With chains of six segments, those numbered 0, 6, 12 and so on begin a chain, so segment 11
    // belongs to the chain that started at 6.
    EXPECT_TRUE(clip.IsRestart(6));
    EXPECT_FALSE(clip.IsRestart(7));
    EXPECT_EQ(clip.ChainStart(11), 6);
    // Plain 3 x 120, not limited to the clip, which already ends at 299.
    EXPECT_EQ(clip.SegmentStart(3), 360);

    // Fractions are dropped and the result is kept inside the clip. Infinity goes to the first
    // frame, but a huge finite number goes to the last.
    EXPECT_EQ(ClampAnalysisFrame(-3.7, clip), 0);
    EXPECT_EQ(ClampAnalysisFrame(10.9, clip), 10);
    EXPECT_EQ(ClampAnalysisFrame(kInf, clip), 0);
    EXPECT_EQ(ClampAnalysisFrame(1e300, clip), 299);
}

TEST(SegmentLayout, FramesATimeDependsOn) {
    // Chains begin at frames 0, 720 and 1440. A range runs from one frame before the first window
    // of the chain to one frame after the window of the segment: for time 800 these are 708 - 1 =
    // 707 and 851 + 1 = 852. Near a chain start the previous chain is needed too, which moves the
    // first frame back to that chain's start.
    const SegmentLayout layout = ClipTrackingLayout(0, 2000);
    struct Case {
        double time;
        int64_t first, last;
    };
    const Case cases[] = {
        {100.0, 0, 132},   {725.0, 0, 852},  // segment 6 restarts a chain, 725 lies within the overlap after 720
        {707.5, 0, 852},                     // 707 and 708: 708 lies within the overlap before 720
        {707.0, 0, 732},                     // 707 alone is too early for the next chain
        {800.0, 707, 852},                   // deep inside chain 1
        {1e9, 1427, 2000}, {kNan, 0, 132},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrackingFrameRange(c.time, layout), std::make_pair(c.first, c.last)) << c.time;
    }
    EXPECT_EQ(TrackingFrameRange(5.0, ClipTrackingLayout(5, 4)), (std::pair<int64_t, int64_t>(0, -1)));
}

TEST(SegmentLayout, EditStrengthFade) {
    // Strength is full up to a distance of 3 and then falls to zero over the next 6, so 6 is
    // halfway and 9 is the end.
    const TrackStrengthParameters p{3.0, 6.0};
    EXPECT_EQ(TrackEditStrength(0, p), 1.0);
    EXPECT_EQ(TrackEditStrength(-3, p), 1.0);
    EXPECT_DOUBLE_EQ(TrackEditStrength(6, p), 0.5);
    EXPECT_EQ(TrackEditStrength(9, p), 0.0);
    EXPECT_EQ(TrackEditStrength(100, p), 0.0);
    EXPECT_EQ(TrackEditStrength(kNan, p), 0.0);
    EXPECT_GT(TrackEditStrength(4, p), TrackEditStrength(5, p));
    // With no fade length the strength drops to zero as soon as the hold distance is passed; a
    // negative length still leaves full strength inside it.
    EXPECT_EQ(TrackEditStrength(3.5, TrackStrengthParameters{3.0, 0.0}), 0.0);
    EXPECT_EQ(TrackEditStrength(2.5, TrackStrengthParameters{3.0, -1.0}), 1.0);
}

TEST(FrameRecordKey, EqualityAndRecordCost) {
    FrameRecordKey a;
    a.sourceIdentity = "frame";
    a.width = 1920;
    FrameRecordKey b = a;
    EXPECT_TRUE(a == b);
    b.detectionInsets.top = 0.1;
    EXPECT_FALSE(a == b);
    b = a;
    b.revision = 3;
    EXPECT_FALSE(a == b);
    FrameRecordKey nan = a;
    nan.pixelAspectRatio = kNan;
    // Floating-point comparison makes a key with a NaN differ even from itself, so it can never
    // match a stored record.
    EXPECT_FALSE(nan == nan);
    EXPECT_EQ(FrameRecordKey{}.revision, 2);

    FrameAnalysisRecord record;
    EXPECT_EQ(record.Bytes(), 4320u);
    record.candidates.reserve(3);
    // The cost counts reserved capacity, not the number of candidates. The capacity is read back
    // because reserve may allocate more than 3.
    EXPECT_EQ(record.Bytes(), 4320u + record.candidates.capacity() * sizeof(TrackCandidate));
}

// A solution's frame records built straight from a fake clip.
SegmentSolution Solve(FakeClip& clip, int64_t segment, const SegmentLayout& layout, int64_t missingFrom = -1) {
    std::vector<std::shared_ptr<const FrameAnalysisRecord>> records;
    std::vector<FrameRecordKey> keys;
    const auto [start, end] = layout.Window(segment);
    // Entry 0 belongs to the frame before the window, which is needed to judge a cut at the
    // window's first frame. The list ends with the window; for segment 1 that makes 145 entries,
    // and the solution is expected to hold 146.
    for (int64_t f = start - 1; f <= end; ++f) {
        if (f < layout.first || f > layout.last || (missingFrom >= 0 && f >= missingFrom)) {
            // An empty record and a default key keep the place of a frame that has none, so that
            // positions still map to frame numbers.
            records.emplace_back();
            keys.emplace_back();
            continue;
        }
        auto record = std::make_shared<FrameAnalysisRecord>();
        EXPECT_TRUE(clip.Analyze(f, *record).ok());
        records.push_back(record);
        keys.push_back(clip.KeyOf(f));
    }
    return SolveSegment(segment, layout, std::move(records), std::move(keys), SegmentSolveParameters{});
}

TEST(SolveSegment, ShotCutsTracksAndSmoothedCrops) {
    FakeClip clip(300);
    FakePerson person;
    person.from = 0;
    person.to = 299;
    person.x = 400;
    person.y = 300;
    person.vx = 2.0;
    clip.people = {person};
    clip.cuts = {150};
    const SegmentLayout layout = ClipTrackingLayout(0, 299);

    const SegmentSolution s = Solve(clip, 1, layout);
    EXPECT_EQ(s.segment, 1);
    EXPECT_EQ(s.windowStart, 108);
    EXPECT_EQ(s.windowEnd, 251);
    ASSERT_EQ(s.records.size(), 146u);  // 107 to 252; 252 has no record
    EXPECT_NE(s.Record(107), nullptr);
    EXPECT_EQ(s.Record(252), nullptr);
    EXPECT_EQ(s.Record(106), nullptr);
    EXPECT_EQ(s.Key(252)->sourceIdentity, "");
    EXPECT_EQ(s.Key(108)->sourceIdentity, clip.KeyOf(108).sourceIdentity);
    ASSERT_EQ(s.shotStarts.size(), 144u);
    // Shot starts are indexed from the window start, so the cut at frame 150 is entry 42.
    for (int64_t f = 108; f <= 251; ++f) EXPECT_EQ(s.shotStarts[f - 108], f == 150 ? 1 : 0) << f;
    // The shot really began at frame 0, but a solution knows only its window and answers with the
    // first frame of that.
    EXPECT_EQ(s.ShotStart(149), 108);
    EXPECT_EQ(s.ShotStart(200), 150);
    EXPECT_EQ(s.ShotEnd(120), 149);
    EXPECT_EQ(s.ShotEnd(150), 251);
    EXPECT_EQ(s.ShotStart(10), 108);  // before the window
    EXPECT_EQ(s.ShotEnd(1000), 251);  // after the window

    // The cut ends the first track; the same face continues as a new one.
    ASSERT_EQ(s.tracks.size(), 2u);
    ASSERT_EQ(s.smoothed.size(), 2u);
    // Track frames count from the window start: 41 is clip frame 149 and 42 is clip frame 150. The
    // smoothed crops checked below use clip frame numbers instead.
    EXPECT_EQ(s.tracks[0].firstFrame, 0);
    EXPECT_EQ(s.tracks[0].lastFrame, 41);
    EXPECT_EQ(s.tracks[1].firstFrame, 42);
    EXPECT_EQ(s.tracks[1].lastFrame, 143);
    EXPECT_LT(s.tracks[0].id, s.tracks[1].id);
    EXPECT_EQ(s.smoothed[1].firstFrame, 150);
    ASSERT_TRUE(s.smoothed[1].valid);
    const FaceDetection d = person.DetectionAt(200);
    const CropTransform crop = CropAtFrame(s.smoothed[1], 200, TemporalConsistencyMode::Off);
    // The detection box is 100 pixels wide and high, so its centre is 50 from its corner. With
    // temporal consistency off, the crop must match the measurement itself.
    EXPECT_NEAR(crop.centre.x, d.x + 50, 1e-6);
    EXPECT_NEAR(crop.centre.y, d.y + 50, 1e-6);
    EXPECT_NEAR(crop.extent, 100, 1e-6);
}

TEST(SolveSegment, MissingRecordsCountAsCuts) {
    FakeClip clip(300);
    const SegmentLayout layout = ClipTrackingLayout(0, 299);
    // Empty lists are allowed: the solution fills them up to the window of 72 frames plus one on
    // either side, 74 in all.
    const SegmentSolution s = SolveSegment(2, layout, {}, {}, SegmentSolveParameters{});
    EXPECT_EQ(s.windowStart, 228);
    EXPECT_EQ(s.windowEnd, 299);
    ASSERT_EQ(s.shotStarts.size(), 72u);
    // The window's first frame is not marked as a cut even though no record exists to compare.
    EXPECT_EQ(s.shotStarts[0], 0);
    for (size_t i = 1; i < s.shotStarts.size(); ++i) EXPECT_EQ(s.shotStarts[i], 1);
    EXPECT_TRUE(s.tracks.empty());
    EXPECT_TRUE(s.smoothed.empty());
    EXPECT_EQ(s.records.size(), 74u);
    EXPECT_EQ(s.keys.size(), 74u);

    // Records missing from frame 60 on: a cut between 59 and 60 and at every later boundary.
    FakePerson person;
    person.to = 299;
    person.x = 100;
    person.y = 100;
    clip.people = {person};
    const SegmentSolution partial = Solve(clip, 0, layout, 60);
    EXPECT_EQ(partial.shotStarts[59], 0);
    EXPECT_EQ(partial.shotStarts[60], 1);
    ASSERT_EQ(partial.tracks.size(), 1u);
    // The window of segment 0 starts at frame 0, so here the relative number is also the clip
    // frame.
    EXPECT_EQ(partial.tracks[0].lastFrame, 59);
}

TEST(FrameAnalysis, AnalysesAndRefinesThroughTheModels) {
    const auto detectorModel = testing::ModelPath(kYuNetModelFileName);
    const auto refinerModel = testing::ModelPath(kLandmarkModelFileName);
    testing::ApprovedModels approved({detectorModel, refinerModel});
    YuNetFaceDetector detector;
    ASSERT_TRUE(detector.Load(detectorModel, FaceSelectionPolicy{0.3, 5000, 0.3}).ok());
    LandmarkRefiner refiner;
    ASSERT_TRUE(refiner.Load(refinerModel).ok());

    testing::RgbImage image(640, 640);
    image.Fill(244 - 48, 164 - 48, 96, 1.0f, 0.9f, 0.8f);
    FrameAnalysisRecord record;
    // Four stale candidates are planted to show that analysis replaces the contents of a reused
    // record.
    record.candidates.resize(4);
    ASSERT_TRUE(AnalyzeFrameForTracking(image.Frame(), {}, detector, record).ok());
    ASSERT_EQ(record.candidates.size(), 1u);
    EXPECT_NEAR(record.candidates[0].detection.x, 196, 1e-3);
    const FaceColour measured = MeasureFaceColour(image.Frame(), record.candidates[0].detection);
    EXPECT_EQ(record.candidates[0].colour.valid, measured.valid);
    EXPECT_EQ(record.candidates[0].colour.face, measured.face);
    EXPECT_FALSE(record.signature.valid);  // the signature is the caller's

    // An empty region is not a failure of analysis; a broken frame is.
    ASSERT_TRUE(AnalyzeFrameForTracking(image.Frame(), {0.6, 0.4, 0, 0}, detector, record).ok());
    EXPECT_TRUE(record.candidates.empty());
    EXPECT_EQ(AnalyzeFrameForTracking(FloatRgbFrame{}, {}, detector, record).code, StatusCode::InvalidArgument);

    // Refinement maps the model's crop points back into the frame through the detector's crop.
    ASSERT_TRUE(AnalyzeFrameForTracking(image.Frame(), {}, detector, record).ok());
    // This reference points into the record, so the record must not be analysed again while the
    // face is in use. The analysis just above is needed because the empty region had cleared the
    // candidates.
    const FaceDetection& face = record.candidates[0].detection;
    std::vector<Point2d> landmarks(7);
    ASSERT_TRUE(RefineTrackCandidate(image.Frame(), face, refiner, landmarks).ok());
    ASSERT_EQ(landmarks.size(), 203u);
    CropTransform crop;
    ASSERT_TRUE(ComputeLandmarkRefinementCropTransform(face.keypoints, crop).ok());
    // The bright square's centroid inside the crop moves every template point by the same amount,
    // so compare differences of points with the template's.
    const std::vector<Point2d> templ = testing::SyntheticLandmarkTemplate();
    for (int i : {6, 48, 100}) {
        const Point2d a = TransformPoint(crop.imageToCrop, landmarks[i]);
        const Point2d b = TransformPoint(crop.imageToCrop, landmarks[0]);
        EXPECT_NEAR(a.x - b.x, (templ[i].x - templ[0].x) * 224, 1e-3) << i;
        EXPECT_NEAR(a.y - b.y, (templ[i].y - templ[0].y) * 224, 1e-3) << i;
    }

    FaceDetection collapsed;  // all keypoints at the origin
    const Status degenerate = RefineTrackCandidate(image.Frame(), collapsed, refiner, landmarks);
    EXPECT_EQ(degenerate.code, StatusCode::InvalidLayout);
    // On failure this function clears the output, unlike the refiner's own methods, which leave it
    // as it was.
    EXPECT_TRUE(landmarks.empty());
    LandmarkRefiner unloaded;
    EXPECT_EQ(RefineTrackCandidate(image.Frame(), face, unloaded, landmarks).message, "Landmark refiner is not loaded");
}

}  // namespace
}  // namespace velmora
