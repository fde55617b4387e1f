#pragma once

// Steps of the Auto mouth source that the source-anchored reprojection runs itself: the mouth start
// and the detail registration of the Auto registration, the Automatic detail that decides per
// edited pixel how much of the photograph's fine detail to add, and the blending of a temporally
// stabilised edit motion and of a carried registration into this frame's estimates. Not part of
// the library's public interface: only files of detail/ and their tests include this.
//
// Fields are on the 512 x 512 working grid: CV_32FC2 displacements from the edited grid into the
// neutral one (edited(p) ~ neutral(p + field(p))).

#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora::uhd_reprojection {

// 0 at or below `low` and for a value that is not finite, 1 from `high`, smoothstep between.
inline double GradedWeight(double value, double low, double high) {
    if (!std::isfinite(value) || value <= low) return 0.0;
    if (value >= high) return 1.0;
    const double t = (value - low) / (high - low);
    return t * t * (3.0 - 2.0 * t);
}

// The width of the mouth interior's edge ramp handed to the source-only warp for a native crop of
// `nativeDimension` pixels: 1280 / max(n, 512), clamped to [0.5, 8].
double AutomaticMouthStartScale(int nativeDimension);

// The mouth start: the source-only warp of the mouth (all-zero pixel policy) fitted on `base`
// (512 x 512 CV_32FC2, finite). On success `start` holds the corrected field and `generatedCells`
// the warp's map of cells whose pull is generated (either may stay empty), and `distortion` the
// automatic mouth's measured distortion. `uncrossedCells`, optional, receives the generated cells
// less those handed over only because the mouth's field reads them across the face's outline (the
// new opening and the folds the repair left stay). Without a guided region every map is released:
// there is no mouth start. The source-only warp's failures pass through unchanged.
Status AutomaticMouthStart(const UhdFeatureGeometry& geometry, const cv::Mat& base, int nativeDimension, cv::Mat& start,
                           cv::Mat& generatedCells, double& distortion, const CancelCallback& cancel,
                           cv::Mat* uncrossedCells = nullptr);

// `image` read along a displacement field of its size (CV_32FC2): image(p + displacement(p)),
// bilinear with the border repeated.
cv::Mat PullAlong(const cv::Mat& image, const cv::Mat& displacement);

// Refines `start` by the dense inverse-search flow from the edited generation to the neutral one
// pulled along the start (after the generated cells of the start are filled from around them), and
// composes the two. `edited` and `neutral` are 512 x 512 CV_32FC3; `generatedCells` may be empty.
// When both `seed` and `seedWeight` are given (512 x 512 CV_32FC2 and CV_32FC1), the flow starts
// from (seed - start) x weight if that is finite everywhere; a seed of another shape is ignored.
// Status 0 with an empty output when the flow is not finite. Code 1 when cancelled; a cancellation
// after the last step may leave the output filled, so callers discard it unless the status is 0.
// When `fineBox` is not empty (`FaceRefinementBox`), what the flow leaves inside it is measured once
// more at the grid's own resolution and composed: full inside the box shrunk by kFineMargin, fading
// to nothing at its edge, corrections of more than two grid pixels fading out by the third; a
// correction that is not finite, or a box no wider or taller than twice the margin, is left out.
Status RegisterAutomaticDetail(const cv::Mat& edited, const cv::Mat& neutral, const cv::Mat& start,
                               const cv::Mat& generatedCells, cv::Mat& output, const CancelCallback& cancel,
                               const cv::Mat* seed = nullptr, const cv::Mat* seedWeight = nullptr,
                               const cv::Rect& fineBox = cv::Rect());

// A registration start for a turn of the head. A turn carries the inner face further than the
// edit motion's flow reaches: under the three 15 degree turns at once at 1920 x 1080 the
// screen-left eye moves 28 grid pixels up and its brow 21, and the flow lands each on the next
// feature up (the eye on the photographed brow, the brow on the forehead), so that the detail finds
// no match there. When `motion` (512 x 512 CV_32FC2, edited grid to neutral) misses the inner
// landmarks (the eyes' and the lips' points, 0 to 107) by more than three grid pixels at the
// median, or one feature's by more than twelve, or when those landmarks themselves move by more
// than three at the median (the head moves), the motion is measured again: the projective map that
// carries the edited landmarks onto the neutral ones (least squares), refined by DeepFlow from the
// `edited` generation to the `neutral` one pulled along the map (both 512 x 512 CV_32FC3, read as
// 8-bit grey). `followed` receives that field when it reads the neutral generation nearer the
// edited one than `motion` does over the face (`FaceRefinementBox`, mean absolute grey
// difference); otherwise, and for images or fields of another size or type, fewer than eight
// landmarks on the grid, a map or flow that is not finite or a face box off the grid, it is
// released. Code 1 when cancelled.
Status FollowTurnedFace(const UhdFeatureGeometry& geometry, const cv::Mat& edited, const cv::Mat& neutral,
                        const cv::Mat& motion, cv::Mat& followed, const CancelCallback& cancel);

// The grid pixels of the face: the bounding box of the finite photographed and edited landmarks
// that lie on the grid, the registration's refinement reads. Empty without such landmarks.
cv::Rect FaceRefinementBox(const UhdFeatureGeometry& geometry);
inline constexpr int kFineMargin = 16;

// A zone whose photograph detail is not split off at the fine band: the share of each pixel
// (512 x 512 CV_32FC1, 0..1) and, where the zone has one, the photograph blurred at the scale the
// decode draws each part of the zone at, over the native box the zone reads (CV_32FC3, its top-left
// pixel at `origin`). The coarse band is that blur, or the edit itself (`editBand`).
struct DetailScaleZone {
    cv::Mat share;
    cv::Mat blurred;
    cv::Point origin;
    // 512 x 512 CV_32FC2 in grid px, or empty: how far beyond the registration the zone's blur is
    // read, where the edit draws the zone's edges that far off the registered photograph's
    // (ReadTheBlurAcrossSteps).
    cv::Mat shift;
    // The coarse band is the edit itself, not the blur: where the detail weight is whole the
    // registered photograph stands as it is, and below it the photograph and the edit share the
    // pixel. `blurred`, where there is one, then only serves the zone's agreement
    // (AgreeAtTheirScale), and `shift` is not read.
    bool editBand = false;
};

// The Automatic detail handed to the reprojection: it adds weight x (photograph - blurred
// photograph), read along the registration.
struct AutomaticDetail {
    cv::Mat registration;        // 512 x 512 CV_32FC2; empty when there is no Automatic detail
    cv::Mat weight;              // 512 x 512 CV_32FC1, 0..1
    cv::Mat blurred_photograph;  // n x n CV_32FC3: the photograph blurred with sigma 0.8 ns
    // The zones that do not take the fine band: the jaw line the edit draws (`JawEdgeZone`, split
    // off at the scale the decode draws it at), and, with the edit as their coarse band, the eyes
    // the edit leaves open (the decode draws their outline, lids and pupil softer than the
    // photograph), the lips' edges (`LipEdgeZone`) and the soft edges. Each empty when it takes the
    // fine band.
    DetailScaleZone eye_scale;
    DetailScaleZone jaw_scale;
    DetailScaleZone lip_scale;
    DetailScaleZone soft_scale;  // the edges the placement test refuses where the smoothed pictures agree
    cv::Mat jaw_zone;            // `JawEdgeZone` of the geometry, whether or not `jaw_scale` takes it
    // Inside the eyes the edit leaves open, the share of the pixel the edit leaves unchanged
    // (512 x 512 CV_32FC1, 0..1; `UnchangedOpenEyes`): there the coarse band the fine detail is
    // split from is the neutral generation's, read along the registration, so that the photograph
    // stands as it is instead of on the decode's softer drawing. Empty when no eye is open.
    cv::Mat eye_unchanged;
    double mean_weight = 0.0;        // mean of `weight`, inside the source face hull when there is one
    float contact_exclusion = 0.0f;  // how strongly the photographed lip seam is kept out, 0..1
};

// Whether the edges of `other` sit where those of `edited` do (two 512 x 512 CV_32FC3 pictures):
// the luma of each less its 7 x 7 mean, their difference graded from 0.02 to 0.08 to no agreement,
// the disagreement widened by three pixels, the reach of fine detail beside an edge. Photographed
// detail added beside an edge a fraction of a pixel off the edit's (a lip the edit draws thinner
// than the photograph shows, the square end of a drawn mouth that the edit shortens or leaves)
// adds its bright and dark halves there: a rim or a ghost of the photographed edge. A comparison
// of the smoothed pictures does not see so small an offset. A decode draws edges softer than the
// photograph shows them (the face's outline against the plate, a mouth a turn of the head
// carries), so `other` is also compared blurred by 0.6 and 1.0 grid pixels, the smallest
// difference counting, wherever the edit's edge energy (the 7 x 7 mean of the squared luma
// gradient) lies within a factor of two of the blurred picture's: an edge off its place agrees at
// no softness, and the edit's flat skin over a photographed edge is compared at the picture's own
// sharpness.
// With a feature geometry, the eyes its edited landmarks draw (inside each contour and up to 1.5
// grid pixels outside, fading out by 3) keep their agreement, times 1 - how far the edit closes
// the eye: there the decode's softer edges are no misplacement, and the feature visibility judges
// the detail; a closing lid over the photographed open eye keeps the test.
// Given the registration `other` was read along and the photograph on the grid (512 x 512
// CV_32FC3, where it is photographed), a pixel also disagrees where its registered place lies
// within three pixels of a photographed edge and no edge of `edited` lies within three pixels of
// it: the resampling widens an edge the registration squeezes beyond what the 7 x 7 test sees.
// `jawEdgeZone`, where given, is the geometry's `JawEdgeZone`, made once by a caller that reads it
// too.
void EdgePlacementAgreement(const cv::Mat& edited, const cv::Mat& other, cv::Mat& placement,
                            const UhdFeatureGeometry* geometry = nullptr, const cv::Mat* registration = nullptr,
                            const cv::Mat* photographed = nullptr, const cv::Mat* jawEdgeZone = nullptr);

// The eyes the edit leaves open (24 contour points each in the edited landmarks): inside each
// contour and up to 1.5 grid pixels outside, fading out by 3, times the larger of 1 - how far the
// edit closes the eye and the share of its aperture it still draws open (512 x 512 CV_32FC1); the
// aperture itself from its contour in, by that share, fully from 1.5 grid pixels. Empty when no eye
// of the geometry is open.
cv::Mat OpenEyeZone(const UhdFeatureGeometry& geometry);
// How far `motion` (CV_32FC2, edited grid to neutral) misses a landmark placed on both
// generations: the distance between where it carries the `edited` point, read at the point's
// nearest pixel (clamped to the field), and the `neutral` point.
double LandmarkMotionMiss(const cv::Point2f& edited, const cv::Point2f& neutral, const cv::Mat& motion);
// Inside the eyes the edit leaves open, the parts of an eye the edit does not move keep their place.
// The edit motion is smooth across an eye, and under a smile it carries the lower lid's lift up
// into the iris and the white, where the generations do not move (at 1920 x 1080 half a grid pixel
// at the pupil's lower rim, one in the white below it): the photograph read along it puts the
// pupil's rim too high and the lid's edge in the narrowed white, and the decode's soft remains of
// the pupil are left below the rim. Where the `neutralImage` generation in place matches the
// `edited` one (512 x 512 CV_32FC3) better than along `registration` (512 x 512 CV_32FC2, edited
// grid to neutral), mean absolute luma difference over 5 x 5 pixels, the registration is scaled by
// 1 - the pixel's open-eye share (`OpenEyeZone`), in each eye whose landmarks the edit `motion`
// (512 x 512 CV_32FC2) carries (an eye it loses is not held in place). Then, in every open eye,
// a pixel takes a neighbour's registration (up to two pixels along its row or column) where that
// reads the neutral generation at most half as far from the edit over its 3 x 3 window, where the
// edit moves a lid or an iris against a part it leaves. Images or fields of another size or type,
// or a geometry without an open eye, leave it alone.
void KeepStillOpenEyes(const UhdFeatureGeometry& geometry, const cv::Mat& edited, const cv::Mat& neutralImage,
                       const cv::Mat& motion, cv::Mat& registration);
// The share of each pixel inside the eyes the edit leaves open (`OpenEyeZone`) that the edit leaves
// unchanged: where the `neutralImage` generation read along `registration` (512 x 512 CV_32FC2,
// edited grid to neutral) matches the `edited` one (512 x 512 CV_32FC3), mean absolute luma
// difference over 5 x 5 pixels, fully up to 0.004, not at all from 0.012. Empty for images or a
// field of another size or type, or a geometry without an open eye.
cv::Mat UnchangedOpenEyes(const UhdFeatureGeometry& geometry, const cv::Mat& edited, const cv::Mat& neutralImage,
                          const cv::Mat& registration);
// The scale the decode resolves a zone at (the open eyes, the jaw's edge): of the blurs of the
// photograph with sigma 0.8 to `widest` grid pixels (steps of `stepSize`, 0.1 when it is not
// positive; times `ns` in native pixels),
// the one whose read along the registration is nearest the `edited` generation in luma, mean
// absolute difference weighted by `share` (a 512 x 512 CV_32FC1 zone). Each pixel of the share
// also takes the blur nearest the edit over its own 7 x 7 neighbourhood, and the native pixels it
// reads carry that blur. Returns the zone's sigma and, when some pixel takes a blur above the fine
// band's 0.8, the blurs over the native box the share reads (`blurred`, top-left at `origin`);
// otherwise `blurred` is released. 0.8 when the share reads nothing in the photograph.
double FitDetailScale(const cv::Mat& edited, const cv::Mat& registration, const cv::Mat& share,
                      const cv::Mat& photograph, float ax, float ay, float ns, double widest, cv::Mat& blurred,
                      cv::Point& origin, double stepSize = 0.0);
// Edges the decode draws softer than the photograph (the lips, or the edges the placement test
// refuses) agree where the edit matches the photograph at the scale the decode draws them: in a
// scale zone (`zone`, as FitDetailScale made it), each edited pixel agrees as far as its luma lies
// within the placement test's grading (full to 0.02, none from 0.08) of the zone's blur read along
// `registration` (edited grid to photograph, the read at (x + ax + r) * ns), times the zone's
// share; the least over the 3 x 3 pixels around it, times `guard` where given (512 x 512
// CV_32FC1), and `placement` takes the larger of the two. A misplaced edge differs at every scale
// and keeps its refusal. Where `shiftable` (512 x 512 CV_32FC1) holds, a pixel also agrees as far as
// a shift the pixels of its 5 x 5 neighbourhood share along the blur's gradient explains the
// difference, graded as the placement test grades a misplacement along the registration (full to
// 0.35 grid pixels, none from 0.9), times the grading of what the shift leaves, at the pixel and over
// the neighbourhood; or as far as such a shift and a softening (a multiple of the blur's Laplacian,
// up to 2 grid px^2) together explain it, the shift then graded to nothing from 0.45. The zone only
// ever raises `placement`.
// Zones without blurs, or images of another size or type, leave `placement` alone.
void AgreeAtTheirScale(const cv::Mat& edited, const cv::Mat& registration, const DetailScaleZone& zone, float ax,
                       float ay, float ns, cv::Mat& placement, const cv::Mat* guard = nullptr,
                       const cv::Mat* shiftable = nullptr);
// Where the registration steps from one part's motion to the next (across the jaw under a turn, by
// more than a pixel a pixel), the zone's blur read along a pixel's own registration may find
// another part of the photograph than the edge the edit draws at the pixel. Each pixel of a scale
// zone whose band is its blur (the jaw's; `zone`, as FitDetailScale made it) reads the blur along the
// registration of a neighbour up to two pixels along its row or column where that read's luma lies
// nearer the edit's by more than a level (0.004) than its own: the difference is kept as the zone's
// `shift` (512 x 512 CV_32FC2, zero elsewhere; left as it was when no pixel reads elsewhere). Zones
// without blurs, or images of another size or type, are left alone.
void ReadTheBlurAcrossSteps(const cv::Mat& edited, const cv::Mat& registration, DetailScaleZone& zone, float ax,
                            float ay, float ns);
// The mouth and the skin its moving lips drag with them (512 x 512 CV_32FC1, 0 to 1): the mouth as
// the photograph, the neutral and the edit draw it, full out to a quarter of the photographed
// mouth's width beyond the outlines and gone at half of it. Sized by the mouth, so the eyes and
// brows lie outside it on any face. A mouth setting other than Auto makes these pixels its own
// way. Empty when the photographed mouth cannot be measured.
cv::Mat MouthNeighbourhood(const UhdFeatureGeometry& geometry);
// The band along the jaw line the edited landmarks draw (points 108 to 144), continued up the
// temples past its ends as the face's outline goes on (`ExtendedJawLine`): full within 3 grid
// pixels of it, none from 4.5 (512 x 512 CV_32FC1). Empty without 203 finite edited points.
cv::Mat JawEdgeZone(const UhdFeatureGeometry& geometry);
// The band along the lips' outer and inner contours the edited landmarks draw: full within 3 grid
// pixels of either, none from 4.5 (512 x 512 CV_32FC1). Empty when the edited mouth cannot be
// measured.
cv::Mat LipEdgeZone(const UhdFeatureGeometry& geometry);
// An eye that the edit closes over the open photographed eye.
struct ClosedEye {
    std::vector<cv::Point2f> source;  // the 24 contour points in the source landmarks
    std::vector<cv::Point2f> edited;  // the same points in the edited landmarks
    cv::Rect box;                     // the source contour's bounding box grown by 4 on each side
    float weight = 0.0f;              // how far the eye closes, 0..1
};

// The eyes of `geometry` (203 source and 203 edited points) that close by more than 15 % of their
// source area, with their weight (full from 35 %). Eyes with a non-finite point or a source area of
// 4 or less are left out.
std::vector<ClosedEye> FindClosedEyes(const UhdFeatureGeometry& geometry);

// Where `registration` reads the `neutralImage` generation further from the `edited` one than
// `other` does (mean absolute luma difference over 5 x 5 pixels), it goes over to `other`: by one
// 8-bit level it begins to, by three it goes whole, the share blurred by a Gaussian of sigma
// `spread` grid pixels when that is positive, and less by the share `held` keeps (512 x 512
// CV_32FC1, 0 to 1; none when empty). Images, fields or a share of another size or type leave it
// alone.
void TakeWhatReadsBetter(const cv::Mat& edited, const cv::Mat& neutralImage, const cv::Mat& other, const cv::Mat& held,
                         cv::Mat& registration, double spread = 0.0);
// The closing `eyes` read column by column: each column of an edited aperture (between the edited
// contour's lids, 512 x 512 CV_32FC3 `edited`) matched, in order, to the photographed column's
// between the source contour's lids in `neutralImage`, the columns spread across the eye as its
// corners move, and the lid lines up to kApertureLidReach grid pixels beyond carried with their
// lids. Elsewhere, in eyes the edit turns by more than kApertureMostTurn degrees and in columns it
// shuts to under two decode pixels, the field is `registration` as it is (512 x 512 CV_32FC2).
cv::Mat ClosingApertureField(const std::vector<ClosedEye>& eyes, const cv::Mat& edited, const cv::Mat& neutralImage,
                             const cv::Mat& registration);
// Where the smoothing of the flow's correction (`registration`, after RegularizeAutomaticCorrection)
// reads the generations worse than the flow's own registration `flowed` did, the registration goes
// back to the flow's (`TakeWhatReadsBetter`). The boxes of the closing `eyes` keep the smoothing's.
void KeepWhatTheSmoothingMisreads(const std::vector<ClosedEye>& eyes, const cv::Mat& edited,
                                  const cv::Mat& neutralImage, const cv::Mat& flowed, cv::Mat& registration);

// A lid the edit closes over the open photographed eye finds no match in the photograph: there the
// registration (512 x 512 CV_32FC2) goes back to `reference`, the start it was refined from, by the
// eye's weight, over each closing eye's box outside its edited contour (fully up to 0.5 grid px
// inside it, not at all from 1.5 px inside). The aperture the edit leaves open keeps its
// registration: a lid lowered with the gaze or a lower lid a smile lifts leaves the pupil and the
// white their match. So does a lid whose match the generations confirm: where the `neutralImage`
// generation pulled along the registration differs from the `edited` one (512 x 512 CV_32FC3;
// mean absolute luma difference over 5 x 5 pixels) by at most half as much as pulled along the
// start, fully, and by as much, not at all, as long as the registration reads inside the eye's
// box. Without both images (empty, or of another size or type) nothing is confirmed.
void ResetClosingLids(const std::vector<ClosedEye>& eyes, const cv::Mat& edited, const cv::Mat& neutralImage,
                      const cv::Mat& reference, cv::Mat& registration);

// A lid the edit shuts is drawn as the line where both lids meet, and the decode, which resolves no
// aperture below its own pixel (two grid pixels), draws that line soft and faint where the
// photograph shows the lids' ink crisp. A column of a closing eye is shut as far as its edited
// contour's aperture across the line (the column's span times the cosine of the line's slope) is
// below a decode pixel (fully; not at all from two), and counts by the least of that over the
// columns within a decode pixel of it, so that the corners of an eye left open keep the decode's
// drawing; times the eye's weight. Over such a column, from kLidReachOutside above the edited
// contour to as far below it, `edited` (512 x 512 CV_32FC3) keeps the ink the decode draws (each
// pixel's luma between the skin, shaded straight from the column's one end to the other, and the
// photographed lid ink: the darkest native pixel within a grid pixel of each photographed contour
// point, the one of median luma; signed, so grain lighter than the skin takes ink away) and its
// middle, but as a line of that ink with crisp edges. The `photograph` is n x n CV_32FC3, its
// 512 crop offset by (ax, ay) grid pixels and scaled by `ns`. A column whose skin is not brighter
// than the ink by more than the placement test's grading, or that reaches off the grid, is left
// alone, and so is an image of another type.
void RestoreShutLidLines(const std::vector<ClosedEye>& eyes, const cv::Mat& photograph, float ax, float ay, float ns,
                         cv::Mat& edited);

// The grid is too coarse for that line: a column's ink, a grid pixel or less, falls across two grid
// rows, and read at the native resolution between them it comes out a grey band two to three times
// the line's width (under Blink -20 at 1920 x 1080 its darkest 142 against the ink's 27). So the same
// columns, measured on the `decoded` working edit (512 x 512 CV_32FC3) as RestoreShutLidLines
// measures them, are drawn again at the native resolution: each native pixel over a shut column
// (between two neighbouring shut grid columns, mixed by its nearness) becomes the skin shaded
// between the column's ends with a crisp line of the decode's ink mass and middle scaled to native
// pixels, by the column's share; each column's mass and middle are their means over the shut
// columns within a decode pixel of it, since the decode aliases both by half a grid pixel from
// column to column and drawn crisp the line would wave and pinch; and the share comes in over a
// decode pixel from either end of a run of shut columns, beyond which the decode's soft corner
// goes on. Returned as what that adds to the `drawn` working edit (the grid the pull reads its
// colour from, after RestoreShutLidLines) read at the pixel by cubic convolution (a = -0.75), as
// the paste reads the pull's colour, whose lobes beside the grid's line had left light rims on the
// skin: n x n x 3 floats for the n x n `photograph`, empty when no column is shut or an input has
// another type or size.
std::vector<float> ShutLidLinesAtNativeResolution(const std::vector<ClosedEye>& eyes, const cv::Mat& photograph,
                                                  float ax, float ay, float ns, const cv::Mat& decoded,
                                                  const cv::Mat& drawn);

// Builds the Automatic detail of the `edited` generation (512 x 512 CV_32FC3) registered by
// `registration` onto the n x n CV_32FC3 `photograph`, whose 512 crop is offset by (ax, ay) grid
// pixels and scaled by `ns` = n / 512. `geometry` may be null; `generatedCells` (the mouth start's)
// may be empty. Raises the thread's UHD scratch peak to the lip contact field it builds. `output`
// is reset first and filled only on success. Fails only with the agreement's status or code 1 when
// cancelled. `mouthNeighbourhood` and `jawEdgeZone`, where given, are the geometry's
// `MouthNeighbourhood` and `JawEdgeZone`, made once by a caller that needs them too.
Status BuildAutomaticDetail(const UhdFeatureGeometry* geometry, const cv::Mat& edited, cv::Mat registration,
                            const cv::Mat& generatedCells, const cv::Mat& photograph, float ax, float ay, float ns,
                            AutomaticDetail& output, const CancelCallback& cancel,
                            const cv::Mat* mouthNeighbourhood = nullptr, const cv::Mat* jawEdgeZone = nullptr);

// Pulls the estimated edit motions (`forward`, `backward`: 512 x 512 CV_32FC2, changed in place)
// toward the stabilised one (512 x 512 x 4 floats: forward x, y, backward x, y) by its per-pixel
// `amount` (512 x 512 floats in [0, 1]). Nothing changes when neither is given. Code 7 when only
// one is given, for a wrong size, a non-finite motion or an amount outside [0, 1]; everything is
// checked before anything is written.
Status BlendStabilizedEditFlow(const std::vector<float>* stabilizedMotion, const std::vector<float>* amount,
                               cv::Mat& forward, cv::Mat& backward);

// Hands a carried registration (512 x 512 x 2 floats) to the Auto registration as its seed. Its
// amount is `registrationAmount` when given, otherwise `fallbackAmount` (the stabilisation amount).
// Both outputs are released first; when some amount is above 0 they become 512 x 512 views
// (CV_32FC2 and CV_32FC1) of the caller's buffers, which must outlive them and must not be written
// through them. No carried registration: success with empty outputs. Code 7 for a missing amount, a
// wrong size, a non-finite registration or an amount outside [0, 1].
Status CarriedRegistrationSeed(const std::vector<float>* registration, const std::vector<float>* registrationAmount,
                               const std::vector<float>* fallbackAmount, cv::Mat& seed, cv::Mat& seedAmount);

// Pulls the registration field (512 x 512 CV_32FC2, changed in place) toward the carried one by its
// amount (chosen as in CarriedRegistrationSeed): copied where the amount is 1. Code 7, with nothing
// written, for the seed's invalid inputs, for a field of another shape, and for a carried amount
// given without a carried registration.
Status BlendStabilizedRegistration(const std::vector<float>* registration, const std::vector<float>* registrationAmount,
                                   const std::vector<float>* fallbackAmount, cv::Mat& field);

}  // namespace velmora::uhd_reprojection
