#pragma once

// The row passes and per-position functions of the source-anchored UHD reprojection. Not part of
// the library's public interface: only files of detail/ and their tests include this.
//
// Two 512 grids are in use. The generator grid holds pixel q of the two generations and of every
// map built from them (edit map, motions, envelope, feature maps). The pull grid holds pixel p of
// the native crop scaled to 512, on which the detail weight, the region and carry maps and the
// pull field live. They are offset by the alignment a: g = p - a is the generator position of pull
// pixel p. Every map is a CV_32F cv::Mat (views of vectors or owned); an empty map means "absent".

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/ParallelRows.h"
#include "core/Status.h"
#include "detail/AutomaticDetailInternal.h"
#include "detail/UhdDetailReprojection.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdGeneratedCoverageSource.h"
#include "detail/UhdModes.h"

namespace velmora::uhd_reprojection {

inline constexpr int kGridSide = 512;
inline constexpr std::size_t kGridPixels = std::size_t{512} * 512;
inline constexpr int kBlockRows = 64;

// A record as the entry points start it: all zero, every region reliability 1 and no gate.
inline UhdDetailReprojectionDiagnostics StartedReprojectionDiagnostics() {
    UhdDetailReprojectionDiagnostics d;
    d.region_reliability = {1.0f, 1.0f, 1.0f};
    return d;
}

// Runs row(y) over the 512 generator rows, asking the options' cancel callback first (a throwing
// callback asks to stop). When `serial` is set, inline and in order in 8 blocks of 64 with the
// callback asked before each block. Otherwise all rows run in one call of OpenCV's parallel loop,
// one band of rows per pool thread: eight calls of 64 rows each left the pool's threads spinning
// between them, for a pass of a few milliseconds; `stages` then grows by 1. Returns false when
// cancelled.
template <typename RowFunction>
bool ForGeneratorRows(const UhdDetailExecutionOptions& options, int& stages, const RowFunction& row) {
    if (!options.serial) {
        if (CancelRequested(options.cancel)) return false;
        ForRowBands(kGridSide, 1, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) row(y);
        });
        ++stages;
        return true;
    }
    for (int begin = 0; begin < kGridSide; begin += kBlockRows) {
        if (CancelRequested(options.cancel)) return false;
        for (int y = begin; y < begin + kBlockRows; ++y) row(y);
    }
    return true;
}

// Both components finite and within [0, 511]: a position on the 512 grid.
inline bool OnGrid(float x, float y) {
    return std::isfinite(x) && std::isfinite(y) && x >= 0.0f && x <= 511.0f && y >= 0.0f && y <= 511.0f;
}

// Both components finite and within [0, last].
inline bool WithinSide(float x, float y, float last) {
    return std::isfinite(x) && std::isfinite(y) && x >= 0.0f && x <= last && y >= 0.0f && y <= last;
}

// What the per-position functions read about the frame.
struct ReprojectionFrame {
    float ax = 0.0f;  // alignment of the photograph's crop against the generation
    float ay = 0.0f;
    float nativeScale = 1.0f;  // n / 512
    // n x n CV_32FC1 coverage of the native crop (the face support, or a coverage source's).
    cv::Mat nativeCoverage;
    // 0 when the controls are at their defaults, otherwise the head-pose coverage.
    float coverageFloor = 0.0f;
    cv::Mat forward;            // 512 CV_32FC2 edit motion, edited to neutral
    cv::Mat backward;           // 512 CV_32FC2, neutral to edited
    cv::Mat detailReliability;  // the feature visibility's reliability map; may be empty
    cv::Mat occlusion;          // the source-only warp's occlusion map; may be empty
    cv::Mat editedVisibility;   // 64 x 64 CV_32FC1
    cv::Mat neutralVisibility;  // 64 x 64 CV_32FC1; may be empty
    cv::Mat transferOffset;     // the transfer field's carried offset (CV_32FC2); may be empty
    cv::Mat envelope;           // the feature envelope; may be empty
};

// The native coverage term of pull position (px, py): the coverage R at the native position, with
// (1 - R) x floor added outside it.
float NativeCoverageTerm(const ReprojectionFrame& frame, float px, float py);
// The same for generator pixel (qx, qy), read at q + a; 0 when q + a leaves the grid.
float GeneratorCoverageTerm(const ReprojectionFrame& frame, float qx, float qy);
// How far the photograph's detail read for generator position q from neutral position p1 can be
// trusted: (motion consistency x visibility, visibility). Callers use the first value.
cv::Vec2f VisibilityWeight(const ReprojectionFrame& frame, float qx, float qy, float px, float py);
// The transfer field's carried offset at (x, y), faded out inside the feature envelope.
cv::Vec2f CarriedOffset(const ReprojectionFrame& frame, float x, float y);

// Edit-map row: the largest channel difference of the working edit against the neutral, times the
// generator coverage term; `rowMaximum` takes the row's largest value (at least 0).
void EditMapRow(const ReprojectionFrame& frame, const cv::Mat& workingEdit, const cv::Mat& neutral, cv::Mat& editMap,
                float& rowMaximum, int y);
// Normalisation row: 0 for values <= 0 or not finite, 1 from `threshold`, smooth between.
void NormalizeEditMapRow(cv::Mat& editMap, double threshold, int y);
// Detail-weight row (pull grid): the edit map at g times the coverage term, blended toward the
// paste support (1 when empty) by 1 - `preservation`. Pixels whose g leaves the grid keep 0.
void DetailWeightRow(const ReprojectionFrame& frame, const cv::Mat& editMap, float preservation,
                     const cv::Mat& pasteSupport, cv::Mat& detailWeight, int y);
// Region row (pull grid): the warp region at g, scaled; raises the detail weight to it.
void RegionRow(const ReprojectionFrame& frame, float preservation, const cv::Mat& warpRegion, cv::Mat& regionWeight,
               cv::Mat& detailWeight, int y);
// Boundary row (pull grid): carries the source-only displacement outward from the weighted area,
// faded to 0 at `radius` pixels of `distance`.
void BoundaryRow(const ReprojectionFrame& frame, cv::Mat& detailWeight, double radius, const cv::Mat& distance,
                 const cv::Mat& fieldA, cv::Mat& carryWeight, cv::Mat& carryShift, int y);
// After the boundary rows: every carried pixel's detail weight times the detail weight of the nearest
// weighted pixel, that is, of the nearest zero of `unweighted` (8-bit, nonzero where the detail weight
// was <= 0 before the carry).
void LimitCarryToItsEdge(const cv::Mat& unweighted, const cv::Mat& carryWeight, cv::Mat& detailWeight);

struct LimitInputs {
    const ReprojectionFrame* frame = nullptr;
    cv::Mat residual;  // 512 CV_32FC2
    bool automaticActive = false;
    bool coverageSource = false;
    float blend = 1.0f;       // the reprojection blend clamped to [0, 1]
    cv::Mat automaticWeight;  // the Automatic detail's weight; may be empty unless automaticActive
    cv::Mat envelope;
    cv::Mat limitMap;           // where generated feature detail may go
    cv::Mat sourceOnlySupport;  // may be empty
    cv::Mat mouthRoad;          // generator grid; see PullInputs; may be empty
};
// Limit row (generator grid): where generated feature detail may be added.
void LimitRow(const LimitInputs& inputs, cv::Mat& limit, int y);

// Warp-start row (generator grid): the pull motion plus the carried offset.
void WarpStartRow(const ReprojectionFrame& frame, const cv::Mat& pullMotion, cv::Mat& warpStart, int y);

// Along the jaw line the edit draws (`automatic.jaw_zone`), the source-only mouth's field (`field`,
// edited grid) follows the mouth, not the jaw: under a turn it reads the photographed jaw a few grid
// pixels off where the Automatic registration (plus the carried offset) places it, and the outline
// test on the landmarks, which lie on the jaw within a pixel or two, misses part of it. The jaw is
// not the mouth: outside the mouth's neighbourhood (`mouthRoad`, may be empty) each jaw pixel the
// Automatic detail takes goes to it. The Automatic mouth's field, fitted to the face's contour
// (`fieldFitsTheJaw`), goes from half a grid pixel off and whole from one (at 3840 x 2160 a grid
// pixel is five to six frame pixels, and the registration places the jaw's edge to a fraction of
// one). The warped mouth's field knows only the mouth's landmarks and goes from half a frame pixel
// off, whole from one (`frame.nativeScale` frame pixels to the grid pixel, at least one): under
// Woo 15 at 1920 x 1080 it read the jaw 0.4 grid pixels off and moved the jaw's edge and the plate's
// grain beyond it by a frame pixel. The shares, spread over the 5 x 5 pixels around them and
// blurred by a pixel (the whole band goes over together: a share that ends inside it draws both
// jaws), join `exclusion` (512 x 512 CV_32FC1, created when empty), and the field itself moves onto
// the registration by them: what is left of the mouth's support there reads the photograph along
// the field, and the jaw would stay where the field put it.
void HandJawToAutomatic(const ReprojectionFrame& frame, cv::Mat& field, bool fieldFitsTheJaw,
                        const AutomaticDetail& automatic, const cv::Mat& mouthRoad, cv::Mat& exclusion);
// The shares HandJawToAutomatic hands over, for a pixel read along `field` (512 x 512 CV_32FC2)
// where the Automatic detail reads it along its registration, plus `carried`'s carried offset when
// given (a field that does not carry it), the misses measured in `missUnit` grid pixels. Empty
// without a jaw zone, a field or the Automatic detail.
cv::Mat JawReadOffItsPlace(const cv::Mat& field, const AutomaticDetail& automatic, const cv::Mat& mouthRoad,
                           const ReprojectionFrame* carried, double missUnit);
// The mouth's start hands over cells the photograph cannot give (a new opening, folds its repair
// left) and the Automatic detail takes nothing there. Beyond the face's outline the edit draws
// (the transported jaw line continued up the temples, `feature_geometry::ExtendedJawLine`) such a
// cell says only that the start folds or squeezes the plate there, as a crossing says only that the
// start may not read it: the detail's agreement and placement judge the registration the flow
// measured. Under the three turns at once the start squeezed the plate beside the temple at
// 3840 x 2160 and the decode's soft plate and outline stood there. So is a cell beyond the mouth's
// neighbourhood (`MouthNeighbourhood`): a fold of the flow the start carries over the eyes and
// brows (under Roll -15 at 1920 x 1080 a dozen discs of them over the brows and round the eyes,
// where the decode's soft edges stood in notches). `cells` less those outside the line and, where
// the mouth can be measured (`mouth`, the geometry's `MouthNeighbourhood`, not empty), outside its
// neighbourhood (a copy; `cells` itself when empty or without the geometry to draw the line).
cv::Mat GeneratedCellsInsideTheFace(const UhdFeatureGeometry& geometry, const cv::Mat& cells, const cv::Mat& mouth);
// A mouth setting's road (`mouthRoad`, the mouth's neighbourhood a setting other than Auto makes
// its own way) pulls the photograph's detail along the edit motion (`motion`; the pull adds the
// carried offset to it as to the registration, so the two compare as they are) wherever the
// setting's own mouth does not reach, and a turn the registration follows leaves that motion
// behind at the jaw: under the three turns at once the generated mouth's road tore the edge of
// plate and skin beside the mouth, and under Yaw +-15 Mouth Pixels Warp Source Only's left the jaw
// beside the mouth soft. The road gives way there, by JawReadOffItsPlace's shares, and the
// Automatic detail makes the jaw as the default mode does. An empty road stays empty.
void TakeTheJawOffTheRoad(const cv::Mat& motion, const AutomaticDetail& automatic, cv::Mat& mouthRoad);

// Hands the eyes the source-only field (`fieldA`, source-only grid) does not carry back to the
// edit: an eye whose transported contour and pupil landmarks the field leaves more than 2 grid
// pixels from their photographed places (with no field to carry it, any move past 2 pixels) loses
// its whole source-only share (`support`, its feature weight in `featureWeight`, and `aligned` on
// the pull grid offset by (ax, ay)); its field becomes `warpStart` and its trust (`fieldB`) 0, by
// its support's share. A carried eye handed back is marked uncarried in `outcome`. Empty
// `aligned`, `fieldB` or `featureWeight` are left alone.
void HandBackUncarriedEyes(const UhdFeatureGeometry& geometry, const cv::Mat& warpStart, float ax, float ay,
                           cv::Mat& support, cv::Mat& aligned, cv::Mat& fieldA, cv::Mat& fieldB, cv::Mat& featureWeight,
                           std::array<int32_t, 2>& outcome);

// The source-only support of the geometry moved by the alignment. Released first; built only when
// `support` is non-empty and the alignment is not exactly (0, 0) (a NaN counts as non-zero).
// Returns a cancellation; every other failure of the builder leaves `aligned` empty with success.
Status BuildAlignedSourceOnlySupport(const UhdFeatureGeometry* geometry, const UhdFeaturePixelPolicy& policy,
                                     const cv::Mat& support, double ax, double ay, double scale, cv::Mat& aligned,
                                     const CancelCallback& cancel);

// What the pull pass reads. Maps of the pull grid are read at p, those of the generator grid at g.
struct PullInputs {
    const ReprojectionFrame* frame = nullptr;
    int channels = 6;  // 6, or 10 with a source-only support
    int dimension = 512;
    float blend = 1.0f;         // s, the reprojection blend clamped to [0, 1]
    float preservation = 1.0f;  // pres
    bool refineDetail = false;
    int mouthMode = 0;              // the working policy's mouth mode
    cv::Mat workingEdit;            // 512 CV_32FC3
    cv::Mat edited;                 // 512 CV_32FC3
    cv::Mat neutral;                // 512 CV_32FC3
    cv::Mat residual;               // 512 CV_32FC2
    cv::Mat pull;                   // 512 CV_32FC2
    cv::Mat detailWeight;           // pull grid
    cv::Mat carryWeight;            // pull grid; may be empty
    cv::Mat carryShift;             // pull grid CV_32FC2; may be empty
    cv::Mat fieldA;                 // generator grid CV_32FC2; may be empty
    cv::Mat fieldB;                 // generator grid; may be empty
    cv::Mat blurredPhotograph;      // n x n CV_32FC3; needed when blend < 1
    cv::Mat automaticRegistration;  // generator grid CV_32FC2; empty without Automatic detail
    cv::Mat automaticWeight;
    cv::Mat automaticBlurred;  // n x n CV_32FC3
    // The open eyes, the jaw line, the lips and the soft edges the placement test refused, each
    // taking its coarse band at the scale the decode draws it at where its share (generator grid)
    // is not empty.
    std::array<uhd_reprojection::DetailScaleZone, 4> automaticScaleZones;
    // Generator grid, 0 to 1; may be empty: the share of the pixel inside an open eye the edit
    // leaves unchanged, whose coarse band is the neutral generation's.
    cv::Mat automaticEyeUnchanged;
    cv::Mat alignedSupport;     // pull grid; may be empty
    cv::Mat sourceOnlySupport;  // generator grid; may be empty
    cv::Mat exclusion;          // generator grid; may be empty
    cv::Mat regionWeight;       // pull grid; may be empty
    cv::Mat editOnlyWeight;     // pull grid; may be empty
    cv::Mat motionAgreement;    // generator grid; may be empty
    // Generator grid, 0 to 1: the share of the pixel that a mouth setting other than Auto makes
    // its own way (the edit-motion pull and the source-only mouth); the rest of the face takes the
    // Automatic pull. Empty: the Automatic pull, when there is one, takes every pixel.
    cv::Mat mouthRoad;
};

// Pull row: writes the records of row y into `field` (channels x 262,144 floats, zeroed by the
// caller), adds the row's photographic share to coverageRows[y] when refineDetail is set, and,
// when `invented` is non-empty (512 CV_32FC4), the invented detail of the row.
void PullRow(const PullInputs& inputs, float* field, double* coverageRows, cv::Mat& invented, int y);

// Blur fold-in row: replaces the invented detail of row y of `field` by its motion-blurred copy.
void BlurFoldInRow(int channels, float* field, const cv::Mat& invented, const cv::Mat& blurred, int y);

// The source-anchored pass: turns the two generations into the reprojection layers. `out` is always
// left empty. With a coverage source only the generated-detail limit (p4) is computed. `shutLids`,
// when given, receives ShutLidLinesAtNativeResolution of the eyes the edit shuts, times the source
// preservation (n x n x 3, empty when no eye is shut), for the caller to add at the destination.
Status ReprojectSourceAnchoredDetail(const UhdDetailReprojectionInput& input, const cv::Mat& neutral,
                                     const cv::Mat& edited, std::vector<float>& out,
                                     UhdDetailReprojectionDiagnostics& diagnostics,
                                     const UhdDetailExecutionOptions& options, std::vector<float>* detailWeight,
                                     std::vector<float>* pullField, std::vector<float>* temporalDetail,
                                     std::vector<float>* generatedDetailLimit,
                                     const UhdGeneratedCoverageSource* coverageSource,
                                     std::vector<float>* editOnlyWeight, std::vector<float>* shutLids = nullptr);

}  // namespace velmora::uhd_reprojection
