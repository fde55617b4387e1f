#pragma once

// The drawn test face's expectations of a rendered picture, shared by the render tests and the
// host's end-to-end tests: the measures each control moves and the way it moves them, and, where
// UHD detail applies, the skin that must stay the source's around the edited features.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/render/DrawnFaceMeasures.h"

namespace velmora::test_support {

// A measure of the picture; `relative` compares it as a share of the source's value. `found` says
// whether the picture shows the feature measured at all (a feature not found measures as 0, which
// would read as a move).
struct Measure {
    std::function<double(const FacePicture&)> of;
    bool relative = false;
    std::function<bool(const FacePicture&)> found = [](const FacePicture&) { return true; };
};

inline Measure Height(std::function<Blob(const FacePicture&)> blob) {
    return {[blob](const FacePicture& p) { return blob(p).v; }, false,
            [blob](const FacePicture& p) { return blob(p).area > 0.0; }};
}
inline Measure Across(std::function<Blob(const FacePicture&)> blob) {
    return {[blob](const FacePicture& p) { return blob(p).u; }, false,
            [blob](const FacePicture& p) { return blob(p).area > 0.0; }};
}
// A feature of one side of the face (-1 screen left, +1 screen right).
inline std::function<Blob(const FacePicture&)> OnSide(Blob (*feature)(const FacePicture&, double), double side) {
    return [feature, side](const FacePicture& p) { return feature(p, side); };
}
// An eye's openness; a closed eye may show none of it, so it is always found.
inline Measure Openness(double side) {
    return {[side](const FacePicture& p) { return EyeOpenness(p, side); }, true};
}
inline Measure LowerLidOf(double side) {
    return {[side](const FacePicture& p) { return LowerLid(p, side); }, false,
            [side](const FacePicture& p) { return LowerLidOutline(p, side).mass > 0.0; }};
}
inline Measure EyeLine() {
    return {EyeLineAngle, false,
            [](const FacePicture& p) { return EyeWhite(p, -1.0).area > 0.0 && EyeWhite(p, 1.0).area > 0.0; }};
}

// ---- The most a control can move a feature ------------------------------------------------------
//
// The geometric warp moves the picture around an expression keypoint by up to twice its response
// gain times the keypoint's delta (face units), at the peak of a Gaussian of the response's radius
// (scripts/models/geometric_models.py LOCAL_RESPONSES); the stitching adds a twentieth of the delta
// again. A feature's centroid moves no more than its pixels do, give or take the pixels that join or
// leave its window at its blurred edge: about a drawn line's half thickness.
constexpr double kStitchedShare = 1.05;
constexpr double kEdgeRoom = 0.025;
inline double Peak(double gain, double delta) { return 2.0 * gain * std::fabs(delta) * kStitchedShare; }
// A feature carried along its own line (a pupil across, a brow drawn in) may pass the keypoint and
// move by the full peak.
inline double MostShift(double gain, double delta) { return Peak(gain, delta) + kEdgeRoom; }
// A line through its keypoint moved across itself (a mouth corner or a brow raised, a lip or a lid
// carried): the warp samples backwards, so a pixel h away from the keypoint shows the picture the
// peak times the Gaussian's weight at h away, and the line reaches at most the h that solves
// h = peak exp(-h^2 / 2 radius^2).
inline double MostMotion(double gain, double delta, double radius) {
    const double peak = Peak(gain, delta);
    double low = 0.0, high = peak;
    for (int i = 0; i < 60; ++i) {
        const double h = 0.5 * (low + high);
        (h < peak * std::exp(-h * h / (2.0 * radius * radius)) ? low : high) = h;
    }
    return high + kEdgeRoom;
}
// The face's bulge at its centre (scripts/models/face_template.py DEPTH): a head turn of `degrees`
// carries a point by at most its depth times the sine plus the foreshortening of the half width.
constexpr double kFaceDepth = 0.8;
inline double MostTurn(double degrees) {
    const double r = degrees * 3.14159265358979323846 / 180.0;
    return kFaceDepth * std::sin(r) + face::kFaceHalfWidth * (1.0 - std::cos(r)) + kEdgeRoom;
}
// A roll turns the eye line by its angle; each eye white's centroid may sit an edge's room off its
// place, over the 0.66 face units between the eyes.
constexpr double kMostRoll = 20.0 * 3.14159265358979323846 / 180.0 + 2.0 * kEdgeRoom / (2.0 * face::kEyeX);
// A pupil stays inside its eye: its centroid moves at most the eye's half height up or down.
constexpr double kMostPupilRise = face::kEyeHalfHeight + kEdgeRoom;
// An openness share falls at most to nothing, and grows at most to the measure's window (0.5 by
// 0.4 face units) over the drawn eye's ellipse.
constexpr double kMostClosing = 1.0;
constexpr double kMostOpening = 0.5 * 0.4 / (3.14159265358979323846 * face::kEyeHalfWidth * face::kEyeHalfHeight) - 1.0;

struct Case {
    const char* name;
    std::map<std::string, double> controls;
    Measure measure;
    int direction;      // +1 the measure grows, -1 it shrinks, 0 it stays
    double amount;      // the least change (direction +1 or -1) or the most (direction 0)
    double most = 0.0;  // the most change (direction +1 or -1), from the template's response
};

inline void ExpectDirection(const Case& c, const FacePicture& before, const FacePicture& after) {
    const bool foundBefore = c.measure.found(before), foundAfter = c.measure.found(after);
    EXPECT_TRUE(foundBefore) << c.name << ": the feature is not found in the source";
    EXPECT_TRUE(foundAfter) << c.name << ": the feature is not found in the render";
    if (!foundBefore || !foundAfter) return;
    const double was = c.measure.of(before);
    const double now = c.measure.of(after);
    const double change = c.measure.relative ? (now - was) / was : now - was;
    if (c.direction == 0) {
        EXPECT_LT(std::fabs(change), c.amount) << c.name << ": from " << was << " to " << now;
    } else {
        EXPECT_GT(change * c.direction, c.amount) << c.name << ": from " << was << " to " << now;
        EXPECT_GT(c.most, c.amount) << c.name << ": the row's ceiling";
        EXPECT_LT(change * c.direction, c.most) << c.name << ": from " << was << " to " << now
                                                << ", more than the template's response allows (" << c.most << ")";
    }
}

// ---- A head turn keeps the frame ----------------------------------------------------------------
//
// A pose edit turns the head and leaves the rest of the frame: no black from beyond the frame's
// edge (which the models see as black) comes into view, no background shows through the face, and
// the background beyond the head stays the source's.

// Darker in every channel than anything the drawing holds (its ink is 0.12, 0.1, 0.1).
constexpr double kNearBlack = 0.08;
// The face's inside checked for background: its ellipse shrunk to this share of its radius, which
// turns of up to 20 degrees about each axis, and of 15 about all three together, keep inside the
// turned face (a roll turns the 0.7 by 0.9 ellipse, whose radius changes by at most a tenth over
// 15 degrees; a yaw or pitch brings its outline in by 1 - cos of its angle), without the eyes
// (twice their size about their whites), whose blurred outlines mix greys of the background's.
constexpr double kFaceInside = 0.8;
// Beyond this share of the face's radius the background stays the source's, to within what 8-bit
// rounding of the paste allows: a turn's motion fades out over the background close to the face.
constexpr double kBeyondHead = 1.4;
constexpr double kBackgroundLevels = 2.0;

inline double FaceRadius(double u, double v) { return std::hypot(u / face::kFaceHalfWidth, v / face::kFaceHalfHeight); }

// Whether a pixel has the drawn background's colour at its place (host/TestClipFace.cpp: a
// gradient of 0.15 + 0.5 x / width, 0.2 + 0.4 y / height, 0.45, with noise of at most 0.03 on all
// three channels alike).
inline bool BackgroundColoured(const FacePicture& p, int x, int yTopDown) {
    const float* c = p.At(x, yTopDown);
    const double r = 0.15 + 0.5 * (x + 0.5) / p.width, g = 0.2 + 0.4 * (yTopDown + 0.5) / p.height, b = 0.45;
    return std::max({std::fabs(c[0] - r), std::fabs(c[1] - g), std::fabs(c[2] - b)}) < 0.08;
}

inline void ExpectTheFrameKept(const FacePicture& before, const FacePicture& after) {
    const host::TestFacePlacement& f = before.placement;
    Blob eyes[2] = {EyeWhite(after, -1.0), EyeWhite(after, 1.0)};
    size_t black = 0, holes = 0, beyond = 0, changed = 0, inside = 0;
    double largest = 0.0, holeU = 0.0, holeV = 0.0;
    for (int y = 0; y < before.height; ++y) {
        const double v = (y + 0.5 - f.centreY) / f.unit;
        for (int x = 0; x < before.width; ++x) {
            const double u = (x + 0.5 - f.centreX) / f.unit;
            const float* o = after.At(x, y);
            black += o[0] < kNearBlack && o[1] < kNearBlack && o[2] < kNearBlack ? 1 : 0;
            const double radius = FaceRadius(u, v);
            if (radius <= kFaceInside) {
                bool eye = false;
                for (const Blob& e : eyes) {
                    eye = eye || (e.area > 0.0 && std::hypot((u - e.u) / (2.0 * face::kEyeHalfWidth),
                                                             (v - e.v) / (2.0 * face::kEyeHalfHeight)) <= 1.0);
                }
                if (eye) continue;
                ++inside;
                if (BackgroundColoured(after, x, y)) {
                    ++holes;
                    holeU = u;
                    holeV = v;
                }
            } else if (radius >= kBeyondHead) {
                ++beyond;
                const float* s = before.At(x, y);
                const double d =
                    255.0 * std::max({std::fabs(s[0] - o[0]), std::fabs(s[1] - o[1]), std::fabs(s[2] - o[2])});
                largest = std::max(largest, d);
                changed += d > kBackgroundLevels ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(black, 0u) << "near-black pixels";
    EXPECT_GT(inside, 1000u);
    EXPECT_EQ(holes, 0u) << "background-coloured pixels inside the face, one at (" << holeU << ", " << holeV << ")";
    EXPECT_GT(beyond, 1000u);
    EXPECT_EQ(changed, 0u) << "of " << beyond << " pixels beyond the head changed, by up to " << largest << " levels";
}

// ---- The skin around the edited features --------------------------------------------------------
//
// At 1920 x 1080 and above the drawn face's crop exceeds 512 output pixels, so the UHD road pastes
// the edit with the photograph's own detail. Each mode of that road must keep every control's
// direction, and the flat skin around the features must stay the source's skin: a patch, a hard
// mask edge or a ghost of the unedited feature shows as skin that is not the source's. The regions
// come from the template (host/TestClipFaceInternal.h) and the reach of each control's motion on
// it: the geometric warp moves a feature by twice its response gain times the keypoint delta (face
// units), in a Gaussian of the response's radius around the keypoint.

// A skin pixel may differ from the source's skin by this much in any channel: the decode's
// resampling of flat skin leaves it flat, while a patch or a ghost outline departs further.
constexpr double kSkinTolerance = 0.03;

inline bool InFace(double u, double v, double margin) {
    return std::hypot(u / (face::kFaceHalfWidth - margin), v / (face::kFaceHalfHeight - margin)) <= 1.0;
}
inline bool InEye(double u, double v, double side, double scale) {
    const double du = (u - side * face::kEyeX) / (face::kEyeHalfWidth * scale);
    const double dv = (v - face::kEyeY) / (face::kEyeHalfHeight * scale);
    return du * du + dv * dv <= 1.0;
}
inline bool InBox(const FaceBox& b, double u, double v) { return u >= b.u0 && u <= b.u1 && v >= b.v0 && v <= b.v1; }

// Where each feature may lie after the edit, the screen-left brow's and eye's given (the
// screen-right ones mirror them). The defaults are the source's outlines with room for the edge.
struct Reach {
    FaceBox mouth{-face::kMouthHalfLength - 0.03, face::kMouthHalfLength + 0.03, face::kMouthY - 0.055,
                  face::kMouthY + 0.055};
    double eyeScale = 1.4;   // the eye's ellipse grown by this
    bool closedEye = false;  // a shut eye's lids meet in a line along its lower outline, out to the
                             // corners: the eye may then fill its box
    double eyeTop = 1.0;     // the eye may reach up to this v as well (1: no further than its ellipse)
    FaceBox brow{-face::kBrowX - face::kBrowHalfLength - 0.03, -face::kBrowX + face::kBrowHalfLength + 0.03,
                 face::kBrowY - face::kBrowHalfThickness - 0.03, face::kBrowY + face::kBrowHalfThickness + 0.03};
    bool wholeFace = false;  // a pose edit moves every feature: only the cheeks keep their place
    // The area whose colours mix only skin and mouth, and the cheeks' skin (screen left).
    FaceBox mouthArea{-0.45, 0.45, 0.27, 0.7};
    FaceBox cheek{-0.42, -0.3, 0.0, 0.18};
};

// Where the source shows a feature and the control moves all of it away: the output shows skin
// there (or eye white, where a pupil left).
struct Vacated {
    const char* what;
    FaceBox box;
    bool white = false;
};

struct UhdControl {
    const char* name;
    std::map<std::string, double> controls;
    std::vector<Case> directions;
    Reach reach;
    std::vector<Vacated> vacated;
};

inline FaceBox Mouth(double u0, double u1, double v0, double v1) { return {u0, u1, v0, v1}; }
inline FaceBox AroundEye(double side, double du0, double du1, double dv0, double dv1) {
    const double x = side * face::kEyeX;
    return {x + du0, x + du1, face::kEyeY + dv0, face::kEyeY + dv1};
}

inline const std::vector<UhdControl>& UhdControls() {
    static const std::vector<UhdControl> controls = [] {
        std::vector<UhdControl> rows;
        // Smile: corners 14 and 20 rise 2 * 3 * 0.02 = 2 * 6 * 0.01 = 0.12 at the corner, at least
        // 0.08 within 0.09 of it, more than the line's thickness; the middle stays.
        {
            UhdControl row{"smile", {{"smile", 1.0}}, {}, {}, {}};
            row.directions = {
                {"raises the screen-left corner",
                 {},
                 Height(OnSide(MouthCorner, -1.0)),
                 -1,
                 0.02,
                 MostMotion(3, 0.02, 0.1)},
                {"raises the screen-right corner",
                 {},
                 Height(OnSide(MouthCorner, 1.0)),
                 -1,
                 0.02,
                 MostMotion(6, 0.01, 0.1)},
                {"raises the screen-left lower lid", {}, LowerLidOf(-1.0), -1, 0.008, MostMotion(4, 0.00275, 0.06)},
                {"raises the screen-right lower lid", {}, LowerLidOf(1.0), -1, 0.008, MostMotion(4, 0.00275, 0.06)},
            };
            row.reach.mouth = Mouth(-0.33, 0.33, face::kMouthY - 0.17, face::kMouthY + 0.07);
            row.vacated = {{"the source line at the screen-left corner", Mouth(-0.25, -0.18, 0.43, 0.47)},
                           {"the source line at the screen-right corner", Mouth(0.18, 0.25, 0.43, 0.47)}};
            rows.push_back(row);
        }
        // Mouth open: the lower lip point 19 drops 2 * 3 * 0.04 = 0.24 at (0, 0.5); the line's middle
        // folds down to about v 0.59, its ends stay.
        {
            UhdControl row{"mouth open", {{"aaa", 40.0}}, {}, {}, {}};
            row.directions = {{"lowers the lower lip",
                               {},
                               Height([](const FacePicture& p) { return MouthMiddle(p); }),
                               1,
                               0.02,
                               MostMotion(3, 0.04, 0.08)}};
            row.reach.mouth = Mouth(-0.33, 0.33, face::kMouthY - 0.055, face::kMouthY + 0.23);
            row.vacated = {{"the source line's middle", Mouth(-0.04, 0.04, 0.43, 0.47)}};
            rows.push_back(row);
        }
        // Blink: both eyes close about their lower lids (the upper part of each eye fills with the
        // skin above it) and the brows lift by 2 * 3 * 0.005 = 0.03.
        {
            UhdControl row{"blink", {{"blink", -20.0}}, {}, {}, {}};
            row.directions = {{"closes the screen-left eye", {}, Openness(-1.0), -1, 0.3, kMostClosing},
                              {"closes the screen-right eye", {}, Openness(1.0), -1, 0.3, kMostClosing}};
            row.reach.brow.v0 -= 0.04;
            row.reach.closedEye = true;
            for (const double side : {-1.0, 1.0}) {
                row.vacated.push_back(
                    {side < 0 ? "the screen-left eye's upper part" : "the screen-right eye's upper part",
                     AroundEye(side, -0.1, 0.1, -0.12, -0.01)});
            }
            rows.push_back(row);
        }
        // Wink: the screen-left eye alone closes (point 11 only).
        {
            UhdControl row{"wink", {{"wink", 25.0}}, {}, {}, {}};
            row.directions = {{"closes the screen-left eye", {}, Openness(-1.0), -1, 0.3, kMostClosing},
                              {"leaves the screen-right eye open", {}, Openness(1.0), 0, 0.1}};
            row.reach.closedEye = true;
            row.vacated = {{"the screen-left eye's upper part", AroundEye(-1.0, -0.1, 0.1, -0.12, -0.01)}};
            rows.push_back(row);
        }
        // Pupils: point 11 moves 2 * 2 * 0.0105 = 0.042, point 15 2 * 2 * 0.015 = 0.06 to the right,
        // so the left rim of each source pupil turns to eye white.
        {
            UhdControl row{"pupils", {{"pupil_x", 15.0}}, {}, {}, {}};
            row.directions = {
                {"moves the screen-left pupil right", {}, Across(OnSide(Pupil, -1.0)), 1, 0.01, MostShift(2, 0.0105)},
                {"moves the screen-right pupil right", {}, Across(OnSide(Pupil, 1.0)), 1, 0.01, MostShift(2, 0.015)}};
            for (const double side : {-1.0, 1.0}) {
                row.vacated.push_back(
                    {side < 0 ? "the screen-left pupil's left rim" : "the screen-right pupil's left rim",
                     AroundEye(side, -0.05, -0.032, -0.015, 0.015), true});
            }
            rows.push_back(row);
        }
        // Brows: points 1 and 2 lift the brows' middles by 2 * 3 * 0.015 = 0.09, more than their
        // thickness, to about v -0.55; the same neighbourhood stretches the top of each eye up to
        // about v -0.37, where 0.09 times the weight there brings the source's outline at -0.3.
        {
            UhdControl row{"brows", {{"eyebrow", 15.0}}, {}, {}, {}};
            row.directions = {
                {"lifts the screen-left brow", {}, Height(OnSide(Brow, -1.0)), -1, 0.02, MostMotion(3, 0.015, 0.12)},
                {"lifts the screen-right brow", {}, Height(OnSide(Brow, 1.0)), -1, 0.02, MostMotion(3, 0.015, 0.12)}};
            row.reach.brow.v0 -= 0.1;
            row.reach.brow.v1 = face::kEyeY - 0.15;
            row.reach.eyeTop = face::kEyeY - 0.2;
            for (const double side : {-1.0, 1.0}) {
                const double x = side * face::kBrowX;
                row.vacated.push_back({side < 0 ? "the screen-left brow's middle" : "the screen-right brow's middle",
                                       {x - 0.06, x + 0.06, face::kBrowY - 0.015, face::kBrowY + 0.015}});
            }
            rows.push_back(row);
        }
        // Pose: a yaw of 20 degrees carries the bulging front of the face to screen left by sin 20
        // degrees of its depth (the eyes, 0.58 deep, about 0.2 face units; the outline, at the
        // bulge's foot, stays), so the right ends of the mouth line and of the screen-right eye
        // leave their source places; the face's screen-right side stretches, so the areas checked
        // keep off it.
        {
            UhdControl row{"pose", {{"rotate_yaw", 20.0}}, {}, {}, {}};
            row.directions = {{"carries the face to screen left", {}, Across(Pupils), -1, 0.02, MostTurn(20.0)}};
            row.reach.wholeFace = true;
            row.reach.mouthArea.u1 = 0.25;
            row.vacated = {{"the mouth line's right end", Mouth(0.2, 0.25, 0.43, 0.47)},
                           {"the screen-right eye's right end", AroundEye(1.0, 0.12, 0.15, -0.025, 0.025)}};
            rows.push_back(row);
        }
        return rows;
    }();
    return controls;
}

// The skin checks of one render: around the mouth, the eyes and the brows outside the features'
// reach, the cheeks, and the vacated places; and every pixel around the mouth a mix of the source's
// skin and mouth colours (a lighter patch or a bright glint is neither).
inline void ExpectCleanSkin(const UhdControl& row, const FacePicture& before, const FacePicture& after) {
    const Rgb skin = ColourAt(before, 0.45, 0.1);
    const Rgb mouth = ColourAt(before, 0.0, face::kMouthY);
    const Rgb white = ColourAt(before, -face::kEyeX + 0.1, face::kEyeY);
    const auto fromSkin = [&](const float* c) { return ChannelDistance(c, skin); };
    const auto report = [&](const char* what, const Departure& d, double tolerance) {
        EXPECT_GT(d.pixels, 0u) << what;
        EXPECT_LE(d.largest, tolerance) << row.name << ": " << what << " departs by " << d.largest << " at (" << d.u
                                        << ", " << d.v << ")";
    };
    const Reach& reach = row.reach;
    const FaceBox& mouthArea = reach.mouthArea;
    const auto inFace = [](double u, double v) { return InFace(u, v, 0.08); };
    for (const double side : {-1.0, 1.0}) {
        const FaceBox cheek = side < 0 ? reach.cheek : Mirrored(reach.cheek);
        report(side < 0 ? "the screen-left cheek" : "the screen-right cheek",
               WorstPixel(after, cheek, inFace, fromSkin), kSkinTolerance);
    }
    if (!reach.wholeFace) {
        report("the skin around the mouth",
               WorstPixel(
                   after, mouthArea, [&](double u, double v) { return inFace(u, v) && !InBox(reach.mouth, u, v); },
                   fromSkin),
               kSkinTolerance);
        for (const double side : {-1.0, 1.0}) {
            const FaceBox around = AroundEye(side, -0.28, 0.28, -0.16, 0.19);
            const double halfWidth = face::kEyeHalfWidth + 0.04;
            const FaceBox closed =
                AroundEye(side, -halfWidth, halfWidth, -face::kEyeHalfHeight - 0.03, face::kEyeHalfHeight + 0.03);
            const FaceBox stretched = AroundEye(side, -halfWidth, halfWidth, reach.eyeTop - face::kEyeY, 0.0);
            const auto eyeFree = [&](double u, double v) {
                if (!inFace(u, v) || InEye(u, v, side, reach.eyeScale)) return false;
                if (reach.closedEye && InBox(closed, u, v)) return false;
                return !InBox(stretched, u, v);
            };
            report(side < 0 ? "the skin around the screen-left eye" : "the skin around the screen-right eye",
                   WorstPixel(after, around, eyeFree, fromSkin), kSkinTolerance);
            const FaceBox brow = side < 0 ? reach.brow : Mirrored(reach.brow);
            const FaceBox aroundBrow{side * face::kBrowX - 0.28, side * face::kBrowX + 0.28, face::kBrowY - 0.19,
                                     face::kEyeY - 0.17};
            report(side < 0 ? "the skin around the screen-left brow" : "the skin around the screen-right brow",
                   WorstPixel(
                       after, aroundBrow, [&](double u, double v) { return inFace(u, v) && !InBox(brow, u, v); },
                       fromSkin),
                   kSkinTolerance);
        }
    }
    report("the colours around the mouth",
           WorstPixel(after, mouthArea, inFace, [&](const float* c) { return MixDistance(c, skin, mouth); }),
           kSkinTolerance);
    for (const Vacated& place : row.vacated) {
        const Rgb expected = place.white ? white : skin;
        report(place.what,
               WorstPixel(
                   after, place.box, [](double, double) { return true; },
                   [&](const float* c) { return ChannelDistance(c, expected); }),
               kSkinTolerance);
    }
}

}  // namespace velmora::test_support
