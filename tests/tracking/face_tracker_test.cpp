/*
 * Feeds small hand-made clips to TrackFaces and checks which faces become tracks, where those
 * tracks start and end, and which detection each frame contributed. Face builds a square detection
 * and Frame wraps a list of them with a cut flag, so a clip is a vector whose index is the frame
 * number. An observation's detection is an index into that frame's list, or -1 for a miss.
 * SolveAssignment, which pairs rows with columns at the least cost, is checked on its own with
 * literal matrices.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/DetectionBoxes.h"
#include "tracking/FaceTrackerInternal.h"

namespace velmora {
namespace {

FaceDetection Face(double x, double y, double size = 100, double score = 0.9) {
    return testing::DetectionBox(x, y, size, size, score);
}

// The cut flag belongs to the first frame of the new shot, not to the last frame of the old one.
TrackerFrame Frame(std::vector<FaceDetection> detections, bool cut = false) {
    TrackerFrame f;
    f.detections = std::move(detections);
    f.shotCut = cut;
    return f;
}

// Costs are listed row by row, followed by the row and column counts; the result holds one column
// per row, or -1 for a row left unmatched.
TEST(SolveAssignment, Table) {
    EXPECT_TRUE(SolveAssignment({}, 0, 3).empty());
    EXPECT_EQ(SolveAssignment({}, 2, 0), (std::vector<int>{-1, -1}));
    // Three costs cannot fill a 2 by 2 matrix, so the mismatch leaves both rows unmatched.
    EXPECT_EQ(SolveAssignment(std::vector<double>{0.1, 0.2, 0.3}, 2, 2), (std::vector<int>{-1, -1}));
    // Neither 1e6 nor NaN may be chosen, so row 0 gets nothing even though column 1 stays free,
    // and row 1 takes column 0 at 0.1.
    EXPECT_EQ(SolveAssignment(std::vector<double>{1e6, NAN, 0.1, 0.2}, 2, 2), (std::vector<int>{-1, 0}));
    EXPECT_EQ(SolveAssignment(std::vector<double>{0.2, 0.1}, 2, 1), (std::vector<int>{-1, 0}));
    // Ties have a fixed outcome: of two equal rows the later one gets the column, and of two equal
    // columns the lower one is taken.
    EXPECT_EQ(SolveAssignment(std::vector<double>{0.5, 0.5}, 2, 1), (std::vector<int>{-1, 0}));
    EXPECT_EQ(SolveAssignment(std::vector<double>{0.5, 0.5}, 1, 2), (std::vector<int>{0}));
    // Taking the cheapest cell first (0.1) would leave row 1 with only the forbidden 1e6. Pairing
    // both rows costs 0.15 + 0.12 and is preferred.
    EXPECT_EQ(SolveAssignment(std::vector<double>{0.1, 0.15, 0.12, 1e6}, 2, 2), (std::vector<int>{1, 0}));
}

TEST(TrackFaces, NeedsThreeHitsToConfirm) {
    EXPECT_TRUE(TrackFaces({}, {}).empty());
    std::vector<TrackerFrame> two = {Frame({Face(100, 100)}), Frame({Face(100, 100)})};
    EXPECT_TRUE(TrackFaces(two, {}).empty());
    std::vector<TrackerFrame> three = {Frame({Face(100, 100)}), Frame({Face(100, 100)}), Frame({Face(100, 100)})};
    const auto tracks = TrackFaces(three, {});
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, 1);
    EXPECT_EQ(tracks[0].firstFrame, 0);
    EXPECT_EQ(tracks[0].lastFrame, 2);
    ASSERT_EQ(tracks[0].observations.size(), 3u);
    for (const auto& o : tracks[0].observations) EXPECT_EQ(o.detection, 0);
}

TEST(TrackFaces, MovingFaceVanishesReappearsAndIsCutIntoANewTrack) {
    // A face moving 10 px per frame, missing in frames 6 and 7, then a hard cut at frame 12.
    std::vector<TrackerFrame> frames;
    for (int t = 0; t < 16; ++t) {
        const bool present = t != 6 && t != 7;
        frames.push_back(Frame(
            present ? std::vector<FaceDetection>{Face(100 + 10 * t, 200)} : std::vector<FaceDetection>{}, t == 12));
    }
    // The face would stand at 220 in frame 12, right on its old path, so nothing but the cut flag
    // can split the track there. Frames 12 to 15 then give the second track enough hits to be
    // confirmed.
    const auto tracks = TrackFaces(frames, {});
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].firstFrame, 0);
    EXPECT_EQ(tracks[0].lastFrame, 11);
    EXPECT_EQ(tracks[0].observations[6].detection, -1);
    EXPECT_EQ(tracks[0].observations[8].detection, 0) << "taken up again after two misses";
    EXPECT_EQ(tracks[1].firstFrame, 12);
    EXPECT_GT(tracks[1].id, tracks[0].id);
}

TEST(TrackFaces, PredictionCoastsWithDampedVelocity) {
    // Matched at 0, 1, 2 moving +10 px; missed at 3; at frame 4 the prediction is 18.5 px right of
    // frame 2. A detection there (and only there) is taken up at a low cost.
    std::vector<TrackerFrame> frames = {Frame({Face(100, 100)}), Frame({Face(110, 100)}), Frame({Face(120, 100)}),
                                        Frame({}), Frame({Face(138.5, 100)})};
    // The 18.5 px is 10 + 8.5, the second step being 0.85 of the first; an undamped prediction
    // would be at 140 and leave a cost above zero.
    const auto tracks = TrackFaces(frames, {});
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].observations.size(), 5u);
    EXPECT_EQ(tracks[0].observations[4].detection, 0);
    EXPECT_NEAR(tracks[0].observations[4].cost, 0.0, 1e-9);
}

TEST(TrackFaces, LowScoreContinuesTrackedOnlyAndBirthOrderIsCanonical) {
    std::vector<TrackerFrame> frames = {
        Frame({Face(400, 100), Face(100, 100)}), Frame({Face(400, 100), Face(100, 100)}),
        Frame({Face(400, 100), Face(100, 100)}), Frame({Face(400, 100), Face(102, 100, 100, 0.45)}),
        Frame({Face(400, 100, 100, 0.45)})};
    // The face at 400 is listed first in every frame, so birth order cannot simply follow
    // detection order. In frame 3 the face near 100 is weak, and in frame 4 only a weak face at
    // 400 is left.
    const auto tracks = TrackFaces(frames, {});
    ASSERT_EQ(tracks.size(), 2u);
    // Equal scores: the smaller x is born first.
    EXPECT_EQ(frames[0].detections[static_cast<size_t>(tracks[0].observations[0].detection)].x, 100);
    const TrackObservation& low = tracks[0].observations[3];
    EXPECT_TRUE(low.lowScore);
    EXPECT_EQ(low.detection, 1);
    EXPECT_GT(low.cost, 0.0);
    // A low-score detection never starts a track.
    std::vector<TrackerFrame> weak(4, Frame({Face(100, 100, 100, 0.45)}));
    // Four frames are more than the three hits a track needs, so it is the score alone that
    // prevents a track here.
    EXPECT_TRUE(TrackFaces(weak, {}).empty());
}

TEST(TrackFaces, LongLostTrackNeedsLookaheadAndEndsAfterThirtyMisses) {
    std::vector<TrackerFrame> frames;
    for (int t = 0; t < 3; ++t) frames.push_back(Frame({Face(100, 100)}));
    for (int t = 0; t < 5; ++t) frames.push_back(Frame({}));
    // Reappears for one frame only: lookahead fails, so it is not taken up (and a new tentative
    // track is born but never confirmed).
    frames.push_back(Frame({Face(100, 100)}));
    frames.push_back(Frame({}));
    // Five misses precede the reappearance in frame 8. After a single miss, as in the damped
    // velocity case, one lone detection is enough to continue.
    auto tracks = TrackFaces(frames, {});
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].lastFrame, 2);

    // Reappears for three frames: the chain confirms it and the old track continues.
    frames.pop_back();
    frames.push_back(Frame({Face(100, 100)}));
    frames.push_back(Frame({Face(100, 100)}));
    tracks = TrackFaces(frames, {});
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, 1);
    EXPECT_EQ(tracks[0].lastFrame, 10);

    std::vector<TrackerFrame> gone;
    for (int t = 0; t < 3; ++t) gone.push_back(Frame({Face(100, 100)}));
    for (int t = 0; t < 40; ++t) gone.push_back(Frame({}));
    // Misses at the end are trimmed: the track stops at its last real detection and does not keep
    // the empty frames it waited through.
    tracks = TrackFaces(gone, {});
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].lastFrame, 2);
    EXPECT_EQ(tracks[0].observations.back().detection, 0);
}

TEST(TrackFaces, DroppedTentativeTrackKeepsItsNumber) {
    std::vector<TrackerFrame> frames = {
        Frame({Face(500, 100)}), Frame({Face(500, 100)}), Frame({}), Frame({}), Frame({}), Frame({Face(100, 400)}),
        Frame({Face(100, 400)}), Frame({Face(100, 400)})};
    // The face at 500 has only two hits and is never reported, yet it used up number 1. Numbers
    // therefore may have gaps and must not be taken as positions in the result.
    const auto tracks = TrackFaces(frames, {});
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, 2);
}

TEST(TrackFaces, ColourDecidesAmbiguousCandidates) {
    FaceColour red, blue;
    red.valid = blue.valid = true;
    // Red and blue put their weight in different bins, so the two colours have nothing in common.
    red.face[0] = red.below[0] = 1.0f;
    blue.face[40] = blue.below[40] = 1.0f;
    std::vector<TrackerFrame> frames;
    for (int t = 0; t < 3; ++t) {
        TrackerFrame f = Frame({Face(100, 100)});
        // Colours run parallel to the detections: entry i describes detection i of the same frame.
        f.colours = {red};
        frames.push_back(f);
    }
    // Two equally placed candidates around the track; the blue one is slightly closer.
    TrackerFrame ambiguous = Frame({Face(104, 100), Face(97, 100)});
    ambiguous.colours = {red, blue};
    frames.push_back(ambiguous);
    const auto tracks = TrackFaces(frames, {});
    ASSERT_FALSE(tracks.empty());
    const TrackObservation& o = tracks[0].observations[3];
    EXPECT_EQ(o.detection, 0) << "the red candidate continues the red face";
    EXPECT_TRUE(o.colourAssisted);

    // With colour switched off distance decides, and the blue face 3 px away beats the red one 4
    // px away.
    TrackerParameters off;
    off.colourDisambiguation = false;
    const auto geometric = TrackFaces(frames, off);
    EXPECT_EQ(geometric[0].observations[3].detection, 1);
}

TEST(TrackFaces, NonFiniteDetectionsAreIgnored) {
    std::vector<TrackerFrame> frames(3, Frame({Face(NAN, 100), Face(100, 100), Face(100, 100, 100, NAN)}));
    const auto tracks = TrackFaces(frames, {});
    ASSERT_EQ(tracks.size(), 1u);
    // Index 1 shows that bad detections are skipped without renumbering the others; callers can
    // still look up the result in their own list.
    EXPECT_EQ(tracks[0].observations[0].detection, 1);
}

}  // namespace
}  // namespace velmora
