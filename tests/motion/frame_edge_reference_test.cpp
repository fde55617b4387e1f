/*
 * Drives ResolveFrameEdgeReference over an in-memory clip and checks which frame it picks for a
 * face cut by the left frame edge, how strongly that frame counts, and which transform maps it
 * onto the rendered frame. The tests put synthetic faces into a FakeEdgeFillFrames, build the call
 * with RequestFor, and compare the result and often clip.analysed, the record of frames asked for.
 * Two phases show up in that record: a search on a grid of four frames, nearest first, and then an
 * averaging of the pose over up to two frames on either side of the rendered one. Where a reset
 * matters, the call starts from a Stale() reference, so a field left untouched fails in
 * ExpectReset.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motion/FrameEdgeReference.h"
#include "tests/motion/EdgeFillTestSupport.h"

namespace velmora {
namespace {

using edgefill_test::DetectionOf;
using edgefill_test::Face;
using edgefill_test::FakeEdgeFillFrames;
using edgefill_test::Shifted;
using edgefill_test::Transform;

constexpr int kWidth = 960;
constexpr int kHeight = 720;
constexpr double kFaceY = 360.0;

double Smoothstep(double u) { return u * u * (3.0 - 2.0 * u); }

// A face of width 200 whose centre lies at x: cut by the left edge below x = 110, clear from there.
std::vector<Point2d> FaceAtX(double x) { return Face({x, kFaceY}); }
// Spans x = -40 to 160, so it is cut by the left edge. Shifting it by 90 pixels gives
// kVisibleFace, which spans 50 to 250 and keeps well clear of the 10-pixel margin.
const std::vector<Point2d> kCutFace = FaceAtX(60.0);
const std::vector<Point2d> kVisibleFace = FaceAtX(150.0);

// The face moves 10 pixels per frame: at `rendered` its centre is at x = 60, `direction` frames
// later 10 pixels further right.
void AddPanningFaces(FakeEdgeFillFrames& clip, int64_t rendered, int direction, int64_t from, int64_t to) {
    // With direction -1 the earlier frames are the clear ones: for rendered = 100, frame 96 has
    // its centre at 100 (still cut) and frame 92 at 140 (clear). With direction 1 the same happens
    // at 104 and 108.
    for (int64_t f = from; f <= to; ++f) clip.AddFace(f, FaceAtX(60.0 + 10.0 * direction * (f - rendered)));
}

// The default clip range of 0 to 1000 leaves the whole search window around frame 100 inside the
// clip, so a test that passes no range is not affected by the clip's ends.
EdgeFillRequest RequestFor(double time, const std::vector<Point2d>& landmarks, double first = 0, double last = 1000) {
    EdgeFillRequest request;
    request.time = time;
    request.firstFrame = first;
    request.lastFrame = last;
    request.width = kWidth;
    request.height = kHeight;
    request.detection = DetectionOf(landmarks);
    request.landmarks = landmarks;
    return request;
}

// A reference filled with values no call leaves behind.
EdgeFillReference Stale() {
    // Every field differs from what ExpectReset demands, so a call that returns early without
    // clearing its output is caught. A new field in EdgeFillReference needs a value here and a
    // check there.
    EdgeFillReference r;
    r.found = true;
    r.reason = "reach";
    r.frame = 7;
    r.frameKey = "stale";
    r.distance = 7;
    r.strength = 0.5;
    r.referenceToCurrent.fill(3.0);
    r.residual = 0.5;
    r.poseFrames = 3;
    return r;
}

// A reference that was not found carries only its reason; everything else is back at zero. The
// matrix is expected to be all zeros, not the identity, so it cannot pass for a valid transform
// that moves nothing.
void ExpectReset(const EdgeFillReference& r, const std::string& reason) {
    EXPECT_FALSE(r.found);
    EXPECT_EQ(std::string(r.reason), reason);
    EXPECT_EQ(r.frame, 0);
    EXPECT_EQ(r.frameKey, "");
    EXPECT_EQ(r.distance, 0);
    EXPECT_EQ(r.strength, 0.0);
    EXPECT_EQ(r.referenceToCurrent, (std::array<double, 9>{}));
    EXPECT_EQ(r.residual, 0.0);
    EXPECT_EQ(r.poseFrames, 0);
}

void ExpectTranslation(const EdgeFillReference& r, double tx, double ty) {
    // The matrix is stored row by row, with the shift in elements 2 and 5. Comparing all nine
    // elements also rules out a rotation, a scale or a perspective part slipping into the fit.
    const std::array<double, 9> expected{1, 0, tx, 0, 1, ty, 0, 0, 1};
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(r.referenceToCurrent[i], expected[i], 1e-9) << i;
}

TEST(FrameEdgeReference, FaceCrossingTheEdgeTakesTheNearestVisibleFrameOfTheShot) {
    FakeEdgeFillFrames clip;
    AddPanningFaces(clip, 100, -1, 40, 160);
    const std::vector<Point2d> current = FaceAtX(60.0);
    EdgeFillReference reference = Stale();
    // The centre lies at x = 140 in frame 92 and at 60 in the request, hence the shift of -80. The
    // strength is full because 8 frames is within the 42 that cost nothing and the fit residual is
    // zero.
    ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(100, current), clip, reference).ok());
    EXPECT_TRUE(reference.found);
    EXPECT_EQ(std::string(reference.reason), "");
    EXPECT_EQ(reference.frame, 92);
    EXPECT_EQ(reference.frameKey, "frame-92");
    EXPECT_EQ(reference.distance, 8);
    EXPECT_NEAR(reference.strength, 1.0, 1e-12);
    EXPECT_NEAR(reference.residual, 0.0, 1e-9);
    EXPECT_EQ(reference.poseFrames, 5);
    // Frame 92 shows the face 80 pixels further right; its neighbours' fits average to the same.
    ExpectTranslation(reference, -80.0, 0.0);
    // 96 is cut, 104 is cut, 92 is clear; then the neighbours 99, 101, 98 and 102.
    EXPECT_EQ(clip.analysed, (std::vector<int64_t>{96, 104, 92, 99, 101, 98, 102}));
}

TEST(FrameEdgeReference, FaceClearOfTheEdgeNeedsNoFrames) {
    FakeEdgeFillFrames clip;
    AddPanningFaces(clip, 100, -1, 40, 160);
    EdgeFillReference reference = Stale();
    // Spans x = 380 to 580, far from either side. The decision must come from the request's own
    // landmarks, before a frame is analysed or a signature is read.
    const std::vector<Point2d> inside = FaceAtX(480.0);
    ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(100, inside), clip, reference).ok());
    ExpectReset(reference, "clear");
    EXPECT_TRUE(clip.analysed.empty());
    EXPECT_EQ(clip.signatureCalls, 0);

    // Indices end at 143, so landmark 144, one of the two the face width is measured between, is
    // missing. Without a width there is no margin to test, and the cut face counts as clear.
    const std::vector<Point2d> tooFew(kCutFace.begin(), kCutFace.begin() + 144);
    ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(100, tooFew), clip, reference).ok());
    ExpectReset(reference, "clear");

    // First and last frame are both 4, which is also the rendered frame. Frame 4 lies on the grid
    // but cannot serve as its own reference, so nothing is left to search although the face is
    // cut.
    ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(4, kCutFace, 4, 4), clip, reference).ok());
    ExpectReset(reference, "no-candidates");
    EXPECT_TRUE(clip.analysed.empty());
}

// The two frame lists are checked for membership only, not for order, and need not be complete.
// They name the frames that show where a side was closed or how far it ran.
struct SearchCase {
    const char* name;
    std::function<void(FakeEdgeFillFrames&)> setUp;
    const char* reason;  // "" when found
    int64_t frame;       // when found
    std::vector<int64_t> analysed;
    std::vector<int64_t> notAnalysed;
};

// Every frame from 40 to 160 shows the cut face unless a case changes it.
void CutEverywhere(FakeEdgeFillFrames& clip) {
    // The range covers the whole search window of frame 100, which is 52 to 148, and the
    // neighbours 98 to 102 used for the pose. A case that changes nothing therefore meets a cut
    // face everywhere.
    for (int64_t f = 40; f <= 160; ++f) clip.AddFace(f, kCutFace);
}

// Both faces are detected, but the selected one and the landmarks belong to the face at x = 700.
// That face is clear of the edges, so a search that looked only at visibility would wrongly accept
// the frame.
void OtherPerson(FakeEdgeFillFrames& clip, int64_t frame) {
    const std::vector<Point2d> other = FaceAtX(700.0);
    clip.frames[frame].detections = {DetectionOf(kCutFace), DetectionOf(other)};
    clip.frames[frame].selected = 1;
    clip.frames[frame].landmarks = other;
}

TEST(FrameEdgeReference, SearchFollowsTheFaceOnEachSideAndStaysInTheShot) {
    const SearchCase cases[] = {
        {"cut, cut, then no face twice closes the backward side",
         [](FakeEdgeFillFrames& c) {
             // The backward side meets two cut faces and then two frames without a face, 88 and
             // 84, which closes it. The visible face in 80 is never reached, while the forward
             // side goes on alone to 148.
             CutEverywhere(c);
             c.AddNoFace(88);
             c.AddNoFace(84);
             c.AddFace(80, kVisibleFace);
         },
         "no-visible-frame",
         0,
         {96, 92, 88, 84, 148},
         {80, 76}},
        {"one frame without a face is tolerated",
         [](FakeEdgeFillFrames& c) {
             CutEverywhere(c);
             c.AddNoFace(96);
             c.AddFace(92, kVisibleFace);
         },
         "",
         92,
         {96, 104, 92},
         {}},
        {"another selected person closes the side at once",
         [](FakeEdgeFillFrames& c) {
             // A different person closes the side on first sight, unlike a frame without a face,
             // which may occur once. So 92 is skipped despite its visible face, and the forward
             // side finds 112.
             CutEverywhere(c);
             OtherPerson(c, 96);
             c.AddFace(92, kVisibleFace);
             c.AddFace(112, kVisibleFace);
         },
         "",
         112,
         {96, 104, 108, 112},
         {92}},
        {"a failed analysis closes the side",
         [](FakeEdgeFillFrames& c) {
             CutEverywhere(c);
             // Erasing the frame makes its analysis fail, which is stricter than finding no face
             // in it: the backward side ends at 96 and the visible face in 92 is not looked at.
             c.frames.erase(96);
             c.AddFace(92, kVisibleFace);
         },
         "no-visible-frame",
         0,
         {96, 104, 148},
         {92}},
        {"a visible face behind a shot cut is never used",
         [](FakeEdgeFillFrames& c) {
             CutEverywhere(c);
             // Frame 112 is nearer than 84 and is analysed, but it belongs to shot 1 while frame
             // 100 belongs to shot 0, so it is rejected. At distance 16 the earlier frame goes
             // first, so 84 ends the search before 116 is asked for.
             c.shotOf = [](int64_t f) { return f >= 110 ? 1 : 0; };
             c.AddFace(112, kVisibleFace);
             c.AddFace(84, kVisibleFace);
         },
         "",
         84,
         {96, 104, 92, 108, 88, 112, 84},
         {116}},
        {"a missing signature ends the shot",
         [](FakeEdgeFillFrames& c) {
             CutEverywhere(c);
             // Frame 92 gets -1 as its shot, so its visible face is refused and 88 behind it is
             // not analysed. The forward side still runs to the end of the window.
             c.shotOf = [](int64_t f) { return f <= 95 ? -1 : 0; };
             c.AddFace(92, kVisibleFace);
         },
         "no-visible-frame",
         0,
         {92, 148},
         {88}},
        {"the forward side can serve",
         [](FakeEdgeFillFrames& c) {
             CutEverywhere(c);
             // Frames 96 and 104 are equally far away and 96 goes first. It is cut, so 104 is
             // taken and the next distance is not started.
             c.AddFace(104, kVisibleFace);
         },
         "",
         104,
         {96, 104},
         {92}},
        {"a face that never clears the edge",
         [](FakeEdgeFillFrames& c) { CutEverywhere(c); },
         "no-visible-frame",
         0,
         {52, 148},
         {}},
        {"a reference that cannot be fitted",
         [](FakeEdgeFillFrames& c) {
             CutEverywhere(c);
             // The face in 92 passes the edge test, yet its landmarks do not map well onto the
             // current ones. The outcome is poor-fit, and the result must be reset in full even
             // though a visible frame had been found.
             c.AddFace(92, Transform(kVisibleFace, 1.0, 40.0, {0, 0}, {150.0, kFaceY}));
         },
         "poor-fit",
         0,
         {92},
         {}},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEdgeFillFrames clip;
        c.setUp(clip);
        EdgeFillReference reference = Stale();
        ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(100, kCutFace), clip, reference).ok());
        if (std::string(c.reason).empty()) {
            EXPECT_TRUE(reference.found);
            EXPECT_EQ(std::string(reference.reason), "");
            EXPECT_EQ(reference.frame, c.frame);
            EXPECT_EQ(reference.frameKey, FakeEdgeFillFrames::KeyOf(c.frame));
            EXPECT_EQ(reference.distance, std::abs(c.frame - 100));
            // Frames 98 to 102 all show the same cut face in the cases that find a reference, so
            // averaging the pose over them leaves the shift at -90.
            ExpectTranslation(reference, -90.0, 0.0);  // the visible face sits 90 pixels right of the cut one
        } else {
            ExpectReset(reference, c.reason);
        }
        for (const int64_t f : c.analysed) EXPECT_TRUE(clip.WasAnalysed(f)) << f;
        for (const int64_t f : c.notAnalysed) EXPECT_FALSE(clip.WasAnalysed(f)) << f;
    }
}

// All poses here fit exactly, which leaves the distance as the only influence on the strength.
TEST(FrameEdgeReference, StrengthFadesWithTheDistanceOfTheReference) {
    struct Case {
        double time;
        int64_t frame;
    };
    // From frame 100 the grid gives only distances that are multiples of 4. Time 101 with frame 56
    // adds 45, an odd distance inside the fade, where the strength is 1 - 135/343 = 208/343.
    const Case cases[] = {{100, 92}, {100, 60}, {100, 56}, {101, 56}, {100, 52}, {100, 148}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time << " reference " << c.frame);
        FakeEdgeFillFrames clip;
        CutEverywhere(clip);
        clip.AddFace(c.frame, kVisibleFace);
        EdgeFillReference reference;
        ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(c.time, kCutFace), clip, reference).ok());
        ASSERT_TRUE(reference.found);
        // The distance counts from the time rounded to the nearest whole frame, with halves going
        // up, and not from the raw time.
        const double d = std::abs(static_cast<double>(c.frame) - std::floor(c.time + 0.5));
        const double reach = d <= 42 ? 1.0 : 1.0 - Smoothstep(std::min(1.0, (d - 42) / 7));
        EXPECT_EQ(reference.distance, static_cast<int32_t>(d));
        EXPECT_NEAR(reference.strength, reach, 1e-12);
    }
    // The distances of the listing: 44 frames give 275/343, 48 frames 19/343.
    FakeEdgeFillFrames clip;
    CutEverywhere(clip);
    clip.AddFace(56, kVisibleFace);
    EdgeFillReference reference;
    ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(100, kCutFace), clip, reference).ok());
    EXPECT_NEAR(reference.strength, 275.0 / 343.0, 1e-12);
}

// Reference landmarks around (400, 360) and current ones 80 pixels to the left. In the current set,
// 104 points are pushed by `delta` radially (outwards and inwards in balanced quadruples, so that the
// least-squares similarity stays the pure shift) and one landmark touches the left edge. The median
// residual is then delta.
struct GradedPair {
    std::vector<Point2d> reference;
    std::vector<Point2d> current;
};

GradedPair Graded(double delta) {
    GradedPair pair{std::vector<Point2d>(203), std::vector<Point2d>(203)};
    const Point2d centre{400, kFaceY};
    const Point2d shift{-80, 0};
    std::vector<size_t> others;
    // Landmarks 108 and 144 are kept out of the pushed set because the face width is measured
    // between them. They stay 200 pixels apart for every delta, so the residual relative to the
    // width is simply delta / 200.
    for (size_t i = 0; i < 203; ++i) {
        if (i != 108 && i != 144) others.push_back(i);
    }
    pair.reference[108] = {300, kFaceY};
    pair.reference[144] = {500, kFaceY};
    // Fifty quadruples fill others[0] to others[199], each with four points a quarter turn apart
    // on one circle. The radii run from 20 to 93.5 pixels.
    for (size_t q = 0; q < 50; ++q) {
        const double radius = 20.0 + 1.5 * static_cast<double>(q);
        for (size_t k = 0; k < 4; ++k) {
            const double angle = 0.1 * static_cast<double>(q) + static_cast<double>(k) * std::acos(-1.0) / 2.0;
            pair.reference[others[4 * q + k]] = {centre.x + radius * std::cos(angle),
                                                 centre.y + radius * std::sin(angle)};
        }
    }
    // This one point makes the pair usable: at x = 82 the reference is clear of the 10-pixel
    // margin, and after the shift of -80 it lies at x = 2, so the current face is cut.
    pair.reference[others[200]] = {82, kFaceY};
    pair.current = Shifted(pair.reference, shift);
    // The count of 26 quadruples sets the median. With 104 of 203 residuals equal to delta and 99
    // equal to zero, the middle one, the 102nd, is delta; with 25 quadruples it would be zero. The
    // angles must repeat those of the reference, or the push would not be radial.
    for (size_t q = 0; q < 26; ++q) {
        const double angle = 0.1 * static_cast<double>(q);
        for (size_t k = 0; k < 4; ++k) {
            const double a = angle + static_cast<double>(k) * std::acos(-1.0) / 2.0;
            // Opposite points move the same way along their radius and the other two the opposite
            // way. The four pushes sum to zero, and so do their products with the radius, so
            // neither a shift nor a scale can absorb them.
            const double sign = k % 2 == 0 ? 1.0 : -1.0;
            Point2d& p = pair.current[others[4 * q + k]];
            p.x += sign * delta * std::cos(a);
            p.y += sign * delta * std::sin(a);
        }
    }
    return pair;
}

TEST(FrameEdgeReference, StrengthFadesWithTheFitResidualBetweenTwoAndThreeHundredths) {
    const double faceWidth = 200.0;
    // The last value stays a hair below 0.03: the strength is practically zero there, but a
    // reference is still reported as found.
    for (const double residual : {0.0, 0.01, 0.02, 0.025, 0.0275, 0.03 - 1e-12}) {
        SCOPED_TRACE(residual);
        const GradedPair pair = Graded(residual * faceWidth);
        FakeEdgeFillFrames clip;
        // The missing face in 96 is tolerated, 104 is not in the clip and closes the forward side,
        // and 92 serves. At a distance of 8 frames the strength depends on the residual alone.
        clip.AddNoFace(96);
        clip.AddFace(92, pair.reference);
        EdgeFillReference reference;
        ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(100, pair.current), clip, reference).ok());
        ASSERT_TRUE(reference.found);
        EXPECT_NEAR(reference.residual, residual, 1e-9);
        // For a residual of 0.0275 the grade is 0.75, Smoothstep gives 0.84375 and the strength is
        // 0.15625. The fade is steep, up to 150 per unit of residual, which is why the strength
        // gets a wider tolerance than the residual.
        const double grade = std::clamp((residual - 0.02) / 0.01, 0.0, 1.0);
        EXPECT_NEAR(reference.strength, 1.0 - Smoothstep(grade), 1e-6);
        EXPECT_EQ(reference.poseFrames, 1);  // the neighbours cannot be supplied
        ExpectTranslation(reference, -80.0, 0.0);
    }
    // Half strength at 0.025, none at 0.03.
    FakeEdgeFillFrames clip;
    clip.AddNoFace(96);
    const GradedPair half = Graded(0.025 * faceWidth);
    clip.AddFace(92, half.reference);
    EdgeFillReference reference;
    ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(100, half.current), clip, reference).ok());
    EXPECT_NEAR(reference.strength, 0.5, 1e-6);
}

TEST(FrameEdgeReference, PoseAveragingUsesTheNeighboursOfTheShot) {
    struct Case {
        const char* name;
        double time;
        std::function<void(FakeEdgeFillFrames&)> setUp;
        int64_t frame;
        int32_t poseFrames;
        double tx;
    };
    // Neighbours count in pairs, M - 1 with M + 1 and then M - 2 with M + 2, so poseFrames is 1, 3
    // or 5. If one of a pair fails, its partner is dropped and no wider pair is used. A one-sided
    // average would shift the pose along the motion.
    const Case cases[] = {
        {"all four neighbours", 100, [](FakeEdgeFillFrames& c) { AddPanningFaces(c, 100, -1, 40, 160); }, 92, 5, -80.0},
        {"the clip's first frame", 0, [](FakeEdgeFillFrames& c) { AddPanningFaces(c, 0, 1, 0, 60); }, 8, 1, -80.0},
        {"the second frame stops at M - 2 < first", 1, [](FakeEdgeFillFrames& c) { AddPanningFaces(c, 1, 1, 0, 60); },
         8, 3, -70.0},
        {"M - 2 behind a shot cut", 100,
         [](FakeEdgeFillFrames& c) {
             AddPanningFaces(c, 100, 1, 40, 160);
             c.shotOf = [](int64_t f) { return f <= 98 ? 0 : 1; };
         },
         108, 3, -80.0},
        {"another person at M + 1", 100,
         [](FakeEdgeFillFrames& c) {
             AddPanningFaces(c, 100, -1, 40, 160);
             OtherPerson(c, 101);
         },
         92, 1, -80.0},
        {"no fit at M - 1", 100,
         [](FakeEdgeFillFrames& c) {
             AddPanningFaces(c, 100, -1, 40, 160);
             // Only the landmarks are replaced; the frame's detections stay as AddPanningFaces
             // left them. What fails is therefore the fit itself, and 101 falls away with 99.
             c.frames[99].landmarks = Transform(FaceAtX(70.0), 1.0, 40.0, {0, 0}, {70.0, kFaceY});
         },
         92, 1, -80.0},
        {"a neighbour off the straight path moves the average", 100,
         [](FakeEdgeFillFrames& c) {
             AddPanningFaces(c, 100, -1, 40, 160);
             // On the straight path the centre in 99 would be at 70. At 73 its fit is -67 instead
             // of -70, and the average of the five moves from -80 to -79.4.
             c.AddFace(99, FaceAtX(73.0));
         },
         92, 5, (-80.0 - 67.0 - 90.0 - 60.0 - 100.0) / 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEdgeFillFrames clip;
        c.setUp(clip);
        const std::vector<Point2d> current = FaceAtX(60.0);
        EdgeFillReference reference;
        ASSERT_TRUE(ResolveFrameEdgeReference(RequestFor(c.time, current), clip, reference).ok());
        ASSERT_TRUE(reference.found);
        EXPECT_EQ(reference.frame, c.frame);
        EXPECT_EQ(reference.poseFrames, c.poseFrames);
        ExpectTranslation(reference, c.tx, 0.0);
        EXPECT_NEAR(reference.strength, 1.0, 1e-12);
    }
}

TEST(FrameEdgeReference, CancelledAnalysisEndsTheSearchWithTheReferenceReset) {
    // These are all the frames the undisturbed call analyses, in its order. The first three are
    // cancelled during the search, the other four during the averaging, when frame 92 has already
    // been found and must be discarded again.
    for (const int64_t cancelAt : {96, 104, 92, 99, 101, 98, 102}) {
        SCOPED_TRACE(cancelAt);
        FakeEdgeFillFrames clip;
        AddPanningFaces(clip, 100, -1, 40, 160);
        clip.cancelAt = cancelAt;
        EdgeFillReference reference = Stale();
        const Status status = ResolveFrameEdgeReference(RequestFor(100, FaceAtX(60.0)), clip, reference);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "Frame analysis cancelled.");
        EXPECT_EQ(status.failureClass, FailureClass::Cancelled);
        // The reason is empty although nothing was found. Only the returned status tells a
        // cancelled call from the regular outcomes such as "clear" or "no-candidates".
        ExpectReset(reference, "");
        EXPECT_EQ(clip.analysed.back(), cancelAt);
    }
}

}  // namespace
}  // namespace velmora
