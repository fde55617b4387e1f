// The source-anchored pass of the UHD reprojection: compares the edited generation with the
// neutral one, finds where and how the edit moves the face, and turns that into the layers from
// which the native crop is rebuilt out of the photograph itself.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/AutomaticDetailInternal.h"
#include "detail/AutomaticRegistration.h"
#include "detail/FeatureVisibilityInternal.h"
#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "detail/SourceOnlyReferenceMapsInternal.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/internal/SourceOnlyWarp.h"
#include "detail/UhdDetailReprojectionInternal.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdEditMotion.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "detail/UhdSamplingKernels.h"
#include "detail/UhdTemporalDiagnosticsInternal.h"
#include "motion/MotionBlur.h"

namespace velmora::uhd_reprojection {
namespace {

using Clock = std::chrono::steady_clock;
using uhd_source::Cancelled;
using uhd_source::FiniteMatrix;
using uhd_source::Invalid;

constexpr std::size_t kRgbValues = kGridPixels * 3;
constexpr std::size_t kFieldValues = kGridPixels * 2;
constexpr const char* kNonfinite = "Source-anchored UHD received nonfinite pixels or alignment.";

double MillisecondsSince(Clock::time_point start) { return uhd_diagnostics::ElapsedMilliseconds(Clock::now() - start); }

bool UnitValue(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

bool AllFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

cv::Mat View(const std::vector<float>& values, int rows, int cols, int type) {
    return cv::Mat(rows, cols, type, const_cast<float*>(values.data()));
}

std::vector<float> MapValues(const cv::Mat& map) {
    const cv::Mat continuous = map.isContinuous() ? map : map.clone();
    const float* data = continuous.ptr<float>();
    return std::vector<float>(data, data + continuous.total() * static_cast<std::size_t>(continuous.channels()));
}

// FiniteMatrix of every matrix, checked in bands of rows on the pool: on the native planes one
// serial check is a long stretch of the pass.
bool AllFiniteMatrices(std::initializer_list<const cv::Mat*> matrices) {
    constexpr int kBandRows = 128;
    struct Band {
        const cv::Mat* matrix;
        int top;
        int bottom;
    };
    std::vector<Band> bands;
    for (const cv::Mat* matrix : matrices) {
        for (int top = 0; top < matrix->rows; top += kBandRows) {
            bands.push_back({matrix, top, std::min(matrix->rows, top + kBandRows)});
        }
    }
    std::atomic<bool> finite{true};
    cv::parallel_for_(cv::Range(0, static_cast<int>(bands.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            if (!finite.load(std::memory_order_relaxed)) return;
            const Band& band = bands[static_cast<std::size_t>(i)];
            if (!FiniteMatrix(band.matrix->rowRange(band.top, band.bottom))) finite = false;
        }
    });
    return finite.load();
}

// The working edit: the edited generation blended toward this frame's own decode inside the
// feature envelope. Returns false when cancelled (asked before every 32nd row).
bool BlendInsideEnvelope(const cv::Mat& edited, const cv::Mat& current, const cv::Mat& envelope, cv::Mat& working,
                         const UhdDetailExecutionOptions& options) {
    working.create(kGridSide, kGridSide, CV_32FC3);
    for (int y = 0; y < kGridSide; ++y) {
        if (y % 32 == 0 && CancelRequested(options.cancel)) return false;
        const float* a = edited.ptr<float>(y);
        const float* b = current.ptr<float>(y);
        const float* e = envelope.ptr<float>(y);
        float* out = working.ptr<float>(y);
        for (int x = 0; x < kGridSide; ++x) {
            // A step toward the decode: a settled frame's decode is the edited generation, and the
            // step is then exactly zero, where the mix of the two leaves rounding differences that
            // the edit map reads as an edit all over the envelope.
            for (int c = 0; c < 3; ++c) out[3 * x + c] = a[3 * x + c] + e[x] * (b[3 * x + c] - a[3 * x + c]);
        }
    }
    return true;
}

// `field` plus (sign x the carried offset) at every generator pixel.
cv::Mat WithCarriedOffset(const ReprojectionFrame& frame, const cv::Mat& field, float sign) {
    cv::Mat out(kGridSide, kGridSide, CV_32FC2);
    for (int y = 0; y < kGridSide; ++y) {
        const float* in = field.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < kGridSide; ++x) {
            const cv::Vec2f t = CarriedOffset(frame, static_cast<float>(x), static_cast<float>(y));
            o[2 * x] = in[2 * x] + sign * t[0];
            o[2 * x + 1] = in[2 * x + 1] + sign * t[1];
        }
    }
    return out;
}

// How far (512-grid pixels) the source-only field may miss a transported eye landmark and still
// count as carrying the photographed eye into the edited pose.
constexpr double kEyeCarryTolerance = 2.0;
// The share of the registration measured from the edit motion is spread by a Gaussian of this
// sigma (grid px). The two registrations part by up to ten grid pixels on flat skin, where either
// reads the generations as well, and a share stepping from none to whole within a pixel or two
// folded the field there: it read the photographed brow's edge onto the skin above the brow's end
// as a thin dark scribble (Roll 15 at 3840 x 2160).
constexpr double kRegistrationPickSpread = 1.5;

// The source-only support of eye `k` when the source-only field does not carry the photographed
// eye into the edited pose, empty when it does or when the eye cannot be read: a field whose fit
// was not accepted keeps the photographed eye where the field around it moves it, however the edit
// closed or turned the eye. Every transported contour and pupil landmark t (source + edited -
// neutral) must sample the photographed landmark: t + field(t) within kEyeCarryTolerance of it.
// Without a field the eye is read where the photograph has it (an eye neither its own field nor
// the field around it carries has no source trust, and the pull reads it unwarped). An eye too
// unreliable to be fitted at all keeps its source-only share, which follows the photographed
// outline whatever its weight: it goes back the same way (Blink -20 with Yaw 15 at 3840 x 2160
// showed the photographed open eye, unmoved, over the closed one).
cv::Mat UncarriedEyeSupport(const UhdFeatureGeometry& geometry, int k, const cv::Mat* field) {
    constexpr std::size_t kLandmarks = 203;
    if (geometry.source.size() != kLandmarks || geometry.neutral.size() != kLandmarks ||
        geometry.edited.size() != kLandmarks) {
        return cv::Mat();
    }
    std::vector<int> indices;
    for (int i = 24 * k; i < 24 * k + 24; ++i) indices.push_back(i);
    indices.push_back(197 + k);
    double miss = 0.0;
    for (const int i : indices) {
        const std::size_t j = static_cast<std::size_t>(i);
        const double tx = geometry.source[j].x + geometry.edited[j].x - geometry.neutral[j].x;
        const double ty = geometry.source[j].y + geometry.edited[j].y - geometry.neutral[j].y;
        if (!OnGrid(static_cast<float>(tx), static_cast<float>(ty))) return cv::Mat();
        const cv::Vec2f f =
            field != nullptr ? Bilinear<2>(*field, static_cast<float>(tx), static_cast<float>(ty)) : cv::Vec2f();
        miss = std::max(miss, std::hypot(tx + f[0] - geometry.source[j].x, ty + f[1] - geometry.source[j].y));
    }
    if (!(miss > kEyeCarryTolerance)) return cv::Mat();
    feature_geometry::Region region;
    if (!feature_geometry::SourceOnlyRegionGeometry(geometry, k, region).ok()) return cv::Mat();
    cv::Mat support;
    cv::Mat distance;
    cv::Rect rect;
    feature_geometry::SourceOnlyMasks(region, support, distance, rect, false, false, false);
    return support;
}

}  // namespace

Status ReprojectSourceAnchoredDetail(const UhdDetailReprojectionInput& input, const cv::Mat& neutral,
                                     const cv::Mat& edited, std::vector<float>& out,
                                     UhdDetailReprojectionDiagnostics& diagnostics,
                                     const UhdDetailExecutionOptions& options, std::vector<float>* detailWeightOut,
                                     std::vector<float>* pullFieldOut, std::vector<float>* temporalDetailOut,
                                     std::vector<float>* limitOut, const UhdGeneratedCoverageSource* coverageSource,
                                     std::vector<float>* editOnlyOut, std::vector<float>* shutLidOut) {
    if (shutLidOut != nullptr) shutLidOut->clear();
    const CancelCallback& cancel = options.cancel;
    const auto cancelled = [&options] { return CancelRequested(options.cancel); };

    // Arguments.
    if (!UnitValue(input.head_pose_coverage)) return Invalid("UHD detail received invalid head-pose coverage.");
    if (!UnitValue(input.source_preservation)) return Invalid("UHD detail received invalid source preservation.");
    if (!UnitValue(input.motion_blur_amount)) return Invalid("UHD detail received invalid motion blur velocity.");
    const bool blurActive = input.motion_blur_amount > 0.0 && input.motion_velocity != nullptr;
    if (blurActive && (input.motion_velocity->size() != kFieldValues || !AllFinite(*input.motion_velocity))) {
        return Invalid("UHD detail received invalid motion blur velocity.");
    }
    if (coverageSource == nullptr && input.source == nullptr) return Invalid(kNonfinite);

    diagnostics.source_preserving = true;
    const float pres = static_cast<float>(input.source_preservation);
    const bool editRequested = !input.controls_at_defaults;
    const UhdFeatureGeometry* geometry = input.feature_geometry;
    cv::Mat working = edited;
    double scale = 1.0;
    UhdFeaturePixelPolicy policy = input.pixel_policy;
    bool automatic = false;

    // An automatic mouth is not warped: the Automatic detail carries its photographed detail.
    if (pres > 0.0f && editRequested && policy.mouth == 0 && policy.automaticSource) {
        policy.mouth = 2;
        automatic = true;
    }

    cv::Mat support;
    if (pres > 0.0f && editRequested && !(policy.mouth == 2 && policy.eyes != 1)) {
        if (policy.mouth != 2) diagnostics.source_only_mouth = 1;
        if (policy.eyes == 1) diagnostics.source_only_eyes = 1;
        if (geometry == nullptr) return Invalid("Source-only UHD requires source feature geometry.");
        const int n0 = coverageSource != nullptr ? coverageSource->dimension : input.source->dimension;
        scale = std::clamp(1280.0 / std::max(n0, 512), 0.5, 8.0);
        const Status status = BuildUhdSourceOnlySupport(*geometry, policy, support, cancel, scale);
        if (!status.ok()) return status;
    }

    cv::Mat envelope;
    if (geometry != nullptr) {
        const Clock::time_point start = Clock::now();
        if (input.current_edited_decode == nullptr || input.current_edited_decode->size() != kRgbValues) {
            return Invalid("UHD feature visibility requires the current edited decode.");
        }
        const cv::Mat current = View(*input.current_edited_decode, kGridSide, kGridSide, CV_32FC3);
        const Status status = BuildUhdFeatureEnvelope(*geometry, neutral, current, envelope, cancel);
        if (!status.ok()) return status;
        if (!envelope.empty()) {
            cv::Mat blended;
            if (!BlendInsideEnvelope(edited, current, envelope, blended, options)) return Cancelled();
            working = blended;
        }
        diagnostics.feature_visibility_ms = MillisecondsSince(start);
    }

    // The native frame.
    int n;
    double ax;
    double ay;
    if (coverageSource != nullptr) {
        n = coverageSource->dimension;
        ax = coverageSource->alignment_dx;
        ay = coverageSource->alignment_dy;
    } else {
        n = input.source->dimension;
        ax = input.alignment_override != nullptr ? input.alignment_override->x : input.source->alignment_dx;
        ay = input.alignment_override != nullptr ? input.alignment_override->y : input.source->alignment_dy;
    }
    const float ns = std::ldexp(static_cast<float>(n), -9);
    const std::size_t nativePixels = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);

    const std::vector<float>& coverageValues =
        coverageSource != nullptr ? coverageSource->coverage : input.source->face_support;
    cv::Mat photograph;
    if (coverageSource == nullptr) {
        if (input.source->photograph.size() != nativePixels * 3) return Invalid(kNonfinite);
        photograph = View(input.source->photograph, n, n, CV_32FC3);
    }
    // A source without its face support has no coverage to read.
    if (coverageValues.size() != nativePixels) return Invalid(kNonfinite);
    const cv::Mat nativeCoverage = View(coverageValues, n, n, CV_32FC1);
    const cv::Mat editedVisibility = View(*input.edited_visibility, 64, 64, CV_32FC1);
    const cv::Mat neutralVisibility =
        input.neutral_visibility != nullptr ? View(*input.neutral_visibility, 64, 64, CV_32FC1) : cv::Mat();
    const cv::Mat* transferOffset = input.transfer_field != nullptr ? &input.transfer_field->adjustment : nullptr;

    const bool transferOk =
        input.transfer_field == nullptr ||
        (input.transfer_field->valid() &&
         (transferOffset->empty() || (transferOffset->rows == kGridSide && transferOffset->cols == kGridSide &&
                                      transferOffset->type() == CV_32FC2)));
    if (!std::isfinite(ax) || !std::isfinite(ay) || !transferOk ||
        !AllFiniteMatrices({&photograph, &nativeCoverage, &neutral, &working, &editedVisibility})) {
        return Invalid(kNonfinite);
    }

    ReprojectionFrame frame;
    frame.ax = static_cast<float>(ax);
    frame.ay = static_cast<float>(ay);
    frame.nativeScale = ns;
    frame.nativeCoverage = nativeCoverage;
    frame.coverageFloor = editRequested ? static_cast<float>(input.head_pose_coverage) : 0.0f;
    frame.editedVisibility = editedVisibility;
    frame.neutralVisibility = neutralVisibility;
    if (transferOffset != nullptr) frame.transferOffset = *transferOffset;
    frame.envelope = envelope;

    cv::Mat alignedSupport;
    {
        const Status status =
            BuildAlignedSourceOnlySupport(geometry, policy, support, ax, ay, scale, alignedSupport, cancel);
        if (!status.ok()) return status;
    }
    diagnostics.head_pose_coverage = input.head_pose_coverage > 0.0 && editRequested;

    if (coverageSource == nullptr && !input.source->temporal_detail.empty() &&
        !AllFinite(input.source->temporal_detail)) {
        return Invalid("Source-anchored UHD received nonfinite temporal detail.");
    }

    cv::Mat pasteSupport;
    if (pres < 1.0f && coverageSource == nullptr && input.paste_support != nullptr) {
        if (input.paste_support->size() != kGridPixels) {
            return Invalid("Standard paste-back support has invalid dimensions.");
        }
        const bool inUnit = std::all_of(input.paste_support->begin(), input.paste_support->end(),
                                        [](float v) { return v >= 0.0f && v <= 1.0f; });
        if (!inUnit) return Invalid("Standard paste-back support must be finite and within [0,1].");
        pasteSupport = View(*input.paste_support, kGridSide, kGridSide, CV_32FC1);
    }

    // Edit map.
    const Clock::time_point flowStart = Clock::now();
    int editStages = 0;
    cv::Mat editMap(kGridSide, kGridSide, CV_32FC1);
    std::vector<float> rowMaximum(kGridSide, 0.0f);
    if (!ForGeneratorRows(options, editStages, [&](int y) {
            EditMapRow(frame, working, neutral, editMap, rowMaximum[static_cast<std::size_t>(y)], y);
        })) {
        return Cancelled();
    }
    const float maxEdit = *std::max_element(rowMaximum.begin(), rowMaximum.end());

    if (maxEdit == 0.0f) {
        // Nothing visible changed: the photograph itself, without any motion estimate.
        if (cancelled()) return Cancelled();
        if (coverageSource != nullptr) return Status::Success();
        std::vector<float> weight;
        std::vector<float> field;
        std::vector<float> temporal;
        if (detailWeightOut != nullptr) weight.assign(kGridPixels, 0.0f);
        if (pullFieldOut != nullptr) {
            field.assign(kGridPixels * 6, 0.0f);
            for (std::size_t i = 0; i < kGridPixels; ++i) field[i * 6 + 2] = 1.0f;
        }
        if (temporalDetailOut != nullptr) temporal = input.source->temporal_detail;
        if (cancelled()) return Cancelled();
        out.clear();
        if (detailWeightOut != nullptr) *detailWeightOut = std::move(weight);
        if (pullFieldOut != nullptr) *pullFieldOut = std::move(field);
        if (temporalDetailOut != nullptr) *temporalDetailOut = std::move(temporal);
        return Status::Success();
    }

    // Edit motion.
    diagnostics.parallel_row_stages += editStages;
    cv::Mat forward;
    cv::Mat backward;
    {
        const Status status = EstimateUhdEditFlow(working, neutral, options.refineDetail, forward, backward, cancel);
        diagnostics.optical_flow_ms = MillisecondsSince(flowStart);
        if (status.code == StatusCode::Cancelled) diagnostics.flow_abort_stall_ms = diagnostics.optical_flow_ms;
        if (!status.ok()) return status;
    }
    if (!FiniteMatrix(forward) || !FiniteMatrix(backward)) {
        return Invalid("Source-anchored UHD produced nonfinite edit motion.");
    }
    {
        const Status status =
            BlendStabilizedEditFlow(input.stabilized_edit_motion, input.stabilization_amount, forward, backward);
        if (!status.ok()) return status;
    }
    if (cancelled()) return Cancelled();
    frame.forward = forward;
    frame.backward = backward;

    // Feature visibility.
    UhdFeatureVisibility visibility;
    if (geometry != nullptr) {
        const Clock::time_point start = Clock::now();
        const Status status =
            BuildUhdFeatureVisibility(*geometry, neutral, working, forward, backward, envelope, visibility, cancel);
        if (!status.ok()) return status;
        diagnostics.feature_visibility_ms += MillisecondsSince(start);
        diagnostics.active_feature_regions = visibility.activeFeatureRegions;
        diagnostics.fallback_feature_regions = visibility.fallbackFeatureRegions;
        diagnostics.rejected_feature_pixels = visibility.rejectedFeaturePixels;
        diagnostics.guided_iris_pixels = visibility.guidedIrisPixels;
        diagnostics.unreliable_source_regions = visibility.unreliableSourceRegions;
        diagnostics.region_reliability = visibility.regionReliability;
        diagnostics.region_gates = visibility.regionGates;
    }
    const cv::Mat residual = visibility.neutralField.empty() ? forward : visibility.neutralField;
    const cv::Mat pullMotion = visibility.sourceField.empty() ? forward : visibility.sourceField;
    frame.detailReliability = visibility.detailReliability;

    // Automatic detail. It makes the whole face in the default mode; a mouth setting other than
    // Auto chooses how the mouth is made, not the eyes and brows, so the rest of the face takes
    // the same registered detail there and the setting's own road keeps the mouth.
    cv::Mat mouthRoad;
    if (coverageSource == nullptr && !automatic && pres > 0.0f && editRequested && geometry != nullptr) {
        mouthRoad = MouthNeighbourhood(*geometry);
    }
    // The eyes the edit closes: their lids go back to the registration's start, and a shut lid's
    // line is drawn for the pull (below).
    const std::vector<ClosedEye> closedEyes =
        geometry != nullptr ? FindClosedEyes(*geometry) : std::vector<ClosedEye>{};
    AutomaticDetail automaticDetail;
    if (coverageSource == nullptr && (automatic || !mouthRoad.empty())) {
        // Under a turn of the head that the edit motion loses, the registration starts from the
        // motion measured again along the landmarks.
        cv::Mat turned;
        if (geometry != nullptr) {
            const Status status = FollowTurnedFace(*geometry, working, neutral, forward, turned, cancel);
            if (!status.ok()) return status;
        }
        const cv::Mat& motion = turned.empty() ? forward : turned;
        const cv::Mat& pull = turned.empty() ? pullMotion : turned;
        // The mouth's neighbourhood and the jaw's band, made once: a mouth setting's road is still
        // the mouth's neighbourhood here.
        const cv::Mat mouth = geometry == nullptr  ? cv::Mat()
                              : !mouthRoad.empty() ? mouthRoad
                                                   : MouthNeighbourhood(*geometry);
        const cv::Mat jaw = geometry != nullptr ? JawEdgeZone(*geometry) : cv::Mat();
        cv::Mat start = pull.clone();
        cv::Mat generatedCells, uncrossedCells;
        bool mouthStarted = false;
        if (geometry != nullptr) {
            const cv::Mat shifted = WithCarriedOffset(frame, pull, 1.0f);
            cv::Mat mouthStart;
            double distortion = 0.0;
            const Status status = AutomaticMouthStart(*geometry, shifted, n, mouthStart, generatedCells, distortion,
                                                      cancel, &uncrossedCells);
            if (automatic) diagnostics.automatic_mouth_distortion = distortion;
            if (!status.ok()) return status;
            if (!mouthStart.empty()) start = WithCarriedOffset(frame, mouthStart, -1.0f);
            mouthStarted = !mouthStart.empty();
        }
        cv::Mat seed;
        cv::Mat seedAmount;
        Status status = CarriedRegistrationSeed(input.carried_registration, input.carried_registration_amount,
                                                input.stabilization_amount, seed, seedAmount);
        if (!status.ok()) return status;
        // The start with its generated cells filled, once: the registration starts from it and the
        // regularisation below corrects it.
        if (!generatedCells.empty() && !FillGeneratedPullCells(start, generatedCells, cancel)) return Cancelled();
        // The mouth's start is fitted to the mouth, the skin its lips drag and the jaw's landmarks;
        // beyond them (the brows, the temples) no landmark holds it, and under a roll it strays from
        // the edit motion by 30 to 40 grid pixels over the brow by the turned temple, where the flow
        // started from it drew the photographed brow a grid pixel and a half onto the skin above the
        // edit's and the detail was refused along the brow's outer half (Roll 15's right brow 0.74
        // of the plain paste's E at 1920 x 1080). The flow is measured from the motion the mouth's
        // start replaced as well (the edit motion, or the turned face's), side by side, and beyond
        // the mouth's neighbourhood and the jaw's band each pixel keeps the registration that reads
        // the generations better.
        cv::Mat registration;
        cv::Mat fromMotion;
        const cv::Mat* seedField = seed.empty() ? nullptr : &seed;
        const cv::Mat* seedWeight = seedAmount.empty() ? nullptr : &seedAmount;
        const cv::Rect refinementBox = geometry != nullptr ? FaceRefinementBox(*geometry) : cv::Rect();
        if (mouthStarted) {
            // The caller's callback is asked from one thread at a time.
            std::mutex asking;
            const CancelCallback serialCancel = [&] {
                const std::lock_guard<std::mutex> lock(asking);
                return CancelRequested(cancel);
            };
            std::array<Status, 2> registered{Status::Success(), Status::Success()};
            cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& range) {
                for (int i = range.start; i < range.end; ++i) {
                    registered[static_cast<std::size_t>(i)] = RegisterAutomaticDetail(
                        working, neutral, i == 0 ? start : pull, cv::Mat(), i == 0 ? registration : fromMotion,
                        serialCancel, seedField, seedWeight, refinementBox);
                }
            });
            status = !registered[0].ok() ? registered[0] : registered[1];
        } else {
            status = RegisterAutomaticDetail(working, neutral, start, cv::Mat(), registration, cancel, seedField,
                                             seedWeight, refinementBox);
        }
        if (!status.ok()) return status;
        if (!registration.empty() && !fromMotion.empty()) {
            cv::Mat held;
            if (mouth.empty() || jaw.empty()) {
                held = mouth.empty() ? jaw : mouth;
            } else {
                cv::max(mouth, jaw, held);
            }
            TakeWhatReadsBetter(working, neutral, fromMotion, held, registration, kRegistrationPickSpread);
        }
        if (!registration.empty()) {
            status = BlendStabilizedRegistration(input.carried_registration, input.carried_registration_amount,
                                                 input.stabilization_amount, registration);
            if (!status.ok()) return status;
            // Flat skin follows the correction its textured surroundings make to the start, not
            // their whole registration, which beside a smile's corners would fold at the lips' edges.
            const cv::Mat& reference = start;
            // A lid the edit closes over the open photographed eye finds no match in the photograph,
            // and the Automatic detail takes no fine detail there; its registration is arbitrary
            // (8 to 13 grid pixels off the start at 1080p), and spread into the flat skin around
            // the eye it would make a photographic reference read the open eye below the closed
            // one. The closing lids correct nothing the generations do not confirm. The aperture a
            // closing eye leaves open keeps its correction: a nod shortens the eyes as much as a
            // lowered lid does, and a gaze down lowers the lid over a pupil and white that still
            // find their match. Reset over the whole eye's box, they kept the start's miss of one
            // to three grid pixels at the lids and rims, where the detail was then refused and the
            // decode's soft eye stayed. A lid lowered with the gaze finds its match too: under
            // Pupil Y -15 the flow carried the lid's line 9 to 10 grid pixels down at 1080p, the
            // start 7, and reset to the start the photographed lid was read two pixels above the
            // line the edit draws.
            ResetClosingLids(closedEyes, working, neutral, reference, registration);
            const cv::Mat flowed = registration.clone();
            status = RegularizeAutomaticCorrection(working, input.registration_regularization, reference, registration);
            if (!status.ok()) return status;
            // The start is the edit motion, and a turn folds it where flat skin meets a feature:
            // under Roll -15 it lifted the skin above the temple's brow 8 grid pixels less than the
            // brow, and smoothed along it that skin read the photographed brow. Where the smoothing
            // reads the generations worse than the flow did, the flow's registration comes back.
            KeepWhatTheSmoothingMisreads(closedEyes, working, neutral, flowed, registration);
            if (geometry != nullptr) KeepStillOpenEyes(*geometry, working, neutral, motion, registration);
            // A closing eye's aperture, which the flow misreads where the decode squeezes it, goes over
            // to its columns matched in order wherever they read the generations better.
            if (!closedEyes.empty()) {
                TakeWhatReadsBetter(working, neutral, ClosingApertureField(closedEyes, working, neutral, registration),
                                    cv::Mat(), registration, kRegistrationPickSpread);
            }
            // The start's cells the detail takes nothing from: what the photograph cannot give (a new
            // opening, the folds the repair left). Where the start's mouth would read across the
            // face's outline it was only the flow's start, and the detail's agreement and placement
            // judge the registration the flow measured there: taken as generated, the detail left the
            // decode's soft outline along both jaws under the three turns at once (chin and outline
            // 5.8 and 5.6 against Off's 6.6 and 6.5 at 1920 x 1080; now 4.7 and 4.3; in Mouth
            // Pixels Warp Source Only 5.8 and 5.6, now 4.7 and 4.3 too). Photographed's mouth
            // likewise: its jaw the mouth's field misreads goes to the detail (HandJawToAutomatic).
            // Beyond the face's outline, and away from the mouth, a start cell is the start's fold alone.
            const cv::Mat& startCells = !uncrossedCells.empty() ? uncrossedCells : generatedCells;
            const cv::Mat detailCells =
                geometry != nullptr ? GeneratedCellsInsideTheFace(*geometry, startCells, mouth) : startCells;
            status = BuildAutomaticDetail(geometry, working, registration, detailCells, photograph, frame.ax, frame.ay,
                                          ns, automaticDetail, cancel, &mouth, &jaw);
            if (!status.ok()) return status;
            if (geometry != nullptr) {
                automaticDetail.eye_unchanged =
                    UnchangedOpenEyes(*geometry, working, neutral, automaticDetail.registration);
            }
        }
        if (!automaticDetail.weight.empty() && !visibility.fallback.empty() &&
            cv::countNonZero(visibility.fallback) > 0) {
            cv::Mat kept;
            cv::subtract(1.0, visibility.fallback, kept, cv::noArray(), CV_32F);
            automaticDetail.weight = automaticDetail.weight.mul(kept);
        }
        if (automatic) {
            diagnostics.automatic_detail_mean_weight = automaticDetail.mean_weight;
            diagnostics.automatic_contact_exclusion = automaticDetail.contact_exclusion;
            if (automaticDetail.registration.empty()) diagnostics.automatic_mouth_fallback = 1;
        }
    }
    if (automaticDetail.registration.empty()) mouthRoad.release();
    // A mouth setting's road pulls the photograph's detail along the edit motion, which reads the
    // jaw off its place under a turn; the jaw is not the mouth. Before the warped or photographed
    // mouth hands its own misread jaw over, so that it does so inside the road's old reach too.
    TakeTheJawOffTheRoad(pullMotion, automaticDetail, mouthRoad);

    // Source-only warp.
    cv::Mat fieldA;
    cv::Mat fieldB;
    cv::Mat warpRegion;
    cv::Mat exclusion;
    cv::Mat occlusion;
    if (!support.empty()) {
        UhdSourceOnlyWarpDiagnostics warp;
        cv::Mat warpStart(kGridSide, kGridSide, CV_32FC2);
        if (!ForGeneratorRows(options, diagnostics.parallel_row_stages,
                              [&](int y) { WarpStartRow(frame, pullMotion, warpStart, y); })) {
            return Cancelled();
        }
        const auto buildWarp = [&] {
            return BuildUhdSourceOnlyWarp(*geometry, policy, fieldA, fieldB, cancel, &warp, &warpStart, &warpRegion,
                                          scale, &exclusion, &occlusion, true);
        };
        Status status = buildWarp();
        if (!status.ok()) return status;
        diagnostics.automatic_mouth_distortion = warp.automaticMouthDistortion;
        diagnostics.automatic_mouth_generated_cells = warp.automaticMouthGeneratedCells;
        if (warp.automaticMouthFallback != 0) {
            // No usable mouth field: the mouth is generated and only the eyes stay photographic. The
            // setting makes nothing of the mouth, so the Automatic detail the rest of the face takes
            // takes the mouth too, as an eye the source-only field does not carry goes back to it:
            // left to the plain pull, the mouth was Off's (under the three turns at once in Mouth
            // Pixels Warp Source Only 3.36 against Off's 3.37, the default mode's 1.31).
            diagnostics.automatic_mouth_fallback = warp.automaticMouthFallback;
            mouthRoad.release();
            policy.mouth = 2;
            support.release();
            fieldA.release();
            fieldB.release();
            warpRegion.release();
            exclusion.release();
            occlusion.release();
            warp = UhdSourceOnlyWarpDiagnostics{};
            if (policy.eyes == 1) {
                status = BuildUhdSourceOnlySupport(*geometry, policy, support, cancel, scale);
                if (!status.ok()) return status;
                status = buildWarp();
                if (!status.ok()) return status;
            }
            status = BuildAlignedSourceOnlySupport(geometry, policy, support, ax, ay, scale, alignedSupport, cancel);
            if (!status.ok()) return status;
        }
        if (policy.eyes == 1 && !support.empty() && !fieldA.empty()) {
            HandBackUncarriedEyes(*geometry, warpStart, frame.ax, frame.ay, support, alignedSupport, fieldA, fieldB,
                                  warpRegion, warp.eyeOutcome);
        }
        // Under a turn the warped or photographed mouth's field reads the jaw off its place; the jaw
        // goes to the Automatic detail.
        if (!support.empty() && policy.mouth != 2)
            HandJawToAutomatic(frame, fieldA, policy.mouth == 0, automaticDetail, mouthRoad, exclusion);
        // What the mouth hands over (its folds, what its field carries across the outline, onto a
        // photographed eye or the lips, or reads of the plate) is made as the default mode makes it,
        // so the road, which pulls the photograph along the edit motion where the mouth does not
        // reach, gives way there as well. Under the three -15 turns at once the edit moves
        // Photographed's left lip end 10 grid pixels further than the motion around it, and the
        // road read the fold handed over there along that motion: a blurred blob of lip colour
        // (the mouth window 2.26 against the default mode's 2.01 at 1920 x 1080; now 2.08).
        if (!exclusion.empty() && !support.empty()) {
            cv::Mat kept;
            cv::subtract(1.0, exclusion, kept, cv::noArray(), CV_32F);
            support = support.mul(kept);
            if (policy.mouth != 2 && !mouthRoad.empty()) mouthRoad = mouthRoad.mul(kept);
        }
        diagnostics.source_only_guided_regions = warp.guidedRegions;
        diagnostics.source_only_rejected_regions = warp.rejectedRegions;
        diagnostics.unreliable_source_regions =
            std::max(diagnostics.unreliable_source_regions, warp.unreliableSourceRegions);
        diagnostics.source_only_boundary_carried_regions = warp.boundaryCarriedRegions;
        diagnostics.source_only_eye_outcome = warp.eyeOutcome;
    }
    frame.occlusion = occlusion;

    // Generated-detail limit.
    const float blend = static_cast<float>(std::clamp(input.reprojection_blend, 0.0, 1.0));
    cv::Mat limit;
    if (limitOut != nullptr && !envelope.empty()) {
        cv::Mat limitMap;
        const Status status = BuildUhdGeneratedDetailLimit(*geometry, limitMap);
        if (!status.ok()) return status;
        limit = cv::Mat::zeros(kGridSide, kGridSide, CV_32FC1);
        LimitInputs in;
        in.frame = &frame;
        in.residual = residual;
        in.automaticActive = (automatic && coverageSource != nullptr) || !automaticDetail.registration.empty();
        in.coverageSource = coverageSource != nullptr;
        in.blend = blend;
        in.automaticWeight = automaticDetail.weight;
        in.envelope = envelope;
        in.limitMap = limitMap;
        in.sourceOnlySupport = support;
        in.mouthRoad = mouthRoad;
        if (!ForGeneratorRows(options, diagnostics.parallel_row_stages, [&](int y) { LimitRow(in, limit, y); })) {
            return Cancelled();
        }
    }
    std::vector<float> limitValues = limit.empty() ? std::vector<float>() : MapValues(limit);

    if (coverageSource != nullptr) {
        if (cancelled()) return Cancelled();
        if (limitOut != nullptr) *limitOut = std::move(limitValues);
        return Status::Success();
    }

    // Detail weight.
    const Clock::time_point weightStart = Clock::now();
    const double threshold = std::max(0.002, 0.1 * static_cast<double>(maxEdit));
    if (!ForGeneratorRows(options, diagnostics.parallel_row_stages,
                          [&](int y) { NormalizeEditMapRow(editMap, threshold, y); })) {
        return Cancelled();
    }
    // The soft edge of the weight lies outside what the edit changed: the paste fades the face into
    // the plate by this weight, and a changed pixel on the fade would show the unedited plate.
    const cv::Mat changed = editMap.clone();
    cv::dilate(editMap, editMap, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)), cv::Point(-1, -1), 1,
               cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::GaussianBlur(editMap, editMap, cv::Size(15, 15), 3.0, 3.0, cv::BORDER_REPLICATE);
    cv::max(editMap, changed, editMap);
    if (!visibility.generatedShare.empty()) cv::max(editMap, visibility.generatedShare, editMap);
    cv::Mat detailWeight = cv::Mat::zeros(kGridSide, kGridSide, CV_32FC1);
    if (!ForGeneratorRows(options, diagnostics.parallel_row_stages,
                          [&](int y) { DetailWeightRow(frame, editMap, pres, pasteSupport, detailWeight, y); })) {
        return Cancelled();
    }
    diagnostics.resize_ms = MillisecondsSince(weightStart);
    if (cancelled()) return Cancelled();

    // Blurred photograph: the share of the photograph whose fine detail is not kept.
    cv::Mat blurredPhotograph;
    if (blend < 1.0f) {
        const double sigma = std::max(static_cast<double>(ns), 1.0);
        cv::GaussianBlur(photograph, blurredPhotograph, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    }
    if (cancelled()) return Cancelled();

    // Source-only region.
    cv::Mat editOnlyWeight;
    cv::Mat regionWeight;
    if (!support.empty() && !warpRegion.empty() && cv::countNonZero(warpRegion) > 0) {
        editOnlyWeight = detailWeight.clone();
        regionWeight = cv::Mat::zeros(kGridSide, kGridSide, CV_32FC1);
        if (!ForGeneratorRows(options, diagnostics.parallel_row_stages,
                              [&](int y) { RegionRow(frame, pres, warpRegion, regionWeight, detailWeight, y); })) {
            return Cancelled();
        }
    }

    // Boundary carry of the source-only displacement.
    cv::Mat carryWeight;
    cv::Mat carryShift;
    if (policy.mouth == 0 && diagnostics.source_only_guided_regions > 0 && !fieldA.empty()) {
        cv::Mat unweighted = detailWeight <= 0.0f;
        cv::Mat distance;
        cv::distanceTransform(unweighted, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
        carryWeight = cv::Mat::zeros(kGridSide, kGridSide, CV_32FC1);
        carryShift = cv::Mat::zeros(kGridSide, kGridSide, CV_32FC2);
        double largest = 0.0;
        for (int y = 0; y < kGridSide; ++y) {
            const float* w = detailWeight.ptr<float>(y);
            for (int x = 0; x < kGridSide; ++x) {
                if (!(w[x] > 0.0f)) continue;
                const cv::Vec2f a =
                    Bilinear<2>(fieldA, static_cast<float>(x) - frame.ax, static_cast<float>(y) - frame.ay);
                largest = std::max(largest, std::hypot(static_cast<double>(a[0]), static_cast<double>(a[1])));
            }
        }
        const double radius = std::clamp(3.0 * largest + 8.0, 16.0, 96.0);
        if (!ForGeneratorRows(options, diagnostics.parallel_row_stages, [&](int y) {
                BoundaryRow(frame, detailWeight, radius, distance, fieldA, carryWeight, carryShift, y);
            })) {
            return Cancelled();
        }
        LimitCarryToItsEdge(unweighted, carryWeight, detailWeight);
    }

    // Pull field.
    std::vector<float> field;
    std::vector<float> shutLids;
    if (pullFieldOut != nullptr) {
        const int channels = support.empty() ? 6 : 10;
        field.assign(kGridPixels * static_cast<std::size_t>(channels), 0.0f);
        cv::Mat invented;
        if (blurActive) invented = cv::Mat::zeros(kGridSide, kGridSide, CV_32FC4);
        std::vector<double> coverageRows(kGridSide, 0.0);
        PullInputs in;
        in.frame = &frame;
        in.channels = channels;
        in.dimension = n;
        in.blend = blend;
        in.preservation = pres;
        in.refineDetail = options.refineDetail;
        in.mouthMode = policy.mouth;
        in.workingEdit = working;
        // A shut lid's line, which the decode draws soft and faint and the photograph cannot give
        // (it shows the open eye there: the Automatic detail takes nothing over a closing lid), is
        // drawn crisp in the photographed lids' ink. Only the colour the pull adds changes: the
        // registration, the edit map and the placement test keep reading the decode itself.
        if (!closedEyes.empty()) {
            in.workingEdit = working.clone();
            RestoreShutLidLines(closedEyes, photograph, frame.ax, frame.ay, ns, in.workingEdit);
            // The paste reads that line's colour between grid pixels, which spreads it: at the
            // native resolution it is drawn crisp again, on the working edit's share of the colour.
            if (shutLidOut != nullptr) {
                shutLids = ShutLidLinesAtNativeResolution(closedEyes, photograph, frame.ax, frame.ay, ns, working,
                                                          in.workingEdit);
                for (float& value : shutLids) value *= pres;
            }
        }
        in.edited = edited;
        in.neutral = neutral;
        in.residual = residual;
        in.pull = pullMotion;
        in.detailWeight = detailWeight;
        in.carryWeight = carryWeight;
        in.carryShift = carryShift;
        in.fieldA = fieldA;
        in.fieldB = fieldB;
        in.blurredPhotograph = blurredPhotograph;
        in.automaticRegistration = automaticDetail.registration;
        in.automaticWeight = automaticDetail.weight;
        in.automaticBlurred = automaticDetail.blurred_photograph;
        in.automaticScaleZones = {automaticDetail.eye_scale, automaticDetail.jaw_scale, automaticDetail.lip_scale,
                                  automaticDetail.soft_scale};
        in.automaticEyeUnchanged = automaticDetail.eye_unchanged;
        in.alignedSupport = alignedSupport;
        in.sourceOnlySupport = support;
        in.exclusion = exclusion;
        in.regionWeight = regionWeight;
        in.editOnlyWeight = editOnlyWeight;
        in.mouthRoad = mouthRoad;
        // The photograph's detail read along the edit motion belongs where the edit shows what
        // the neutral shows at the motion's source: where flat skin leaves the motion undecided
        // (a mouth end the edit moves away, a lip it lowers) the motion reads a photographed
        // edge the edit no longer draws there, and its detail would paste a ghost of it.
        if (automaticDetail.registration.empty() || !mouthRoad.empty()) {
            cv::Mat sourcePlaces(kGridSide, kGridSide, CV_32FC2);
            for (int y = 0; y < kGridSide; ++y) {
                const cv::Vec2f* r = residual.ptr<cv::Vec2f>(y);
                cv::Vec2f* q = sourcePlaces.ptr<cv::Vec2f>(y);
                for (int x = 0; x < kGridSide; ++x) {
                    q[x] = cv::Vec2f(static_cast<float>(x) + r[x][0], static_cast<float>(y) + r[x][1]);
                }
            }
            cv::Mat neutralAtSource;
            cv::remap(neutral, neutralAtSource, sourcePlaces, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            EdgePlacementAgreement(working, neutralAtSource, in.motionAgreement, geometry);
        }
        if (!ForGeneratorRows(options, diagnostics.parallel_row_stages,
                              [&](int y) { PullRow(in, field.data(), coverageRows.data(), invented, y); })) {
            return Cancelled();
        }
        for (const double rowCoverage : coverageRows) diagnostics.enhanced_detail_coverage += rowCoverage;
        if (options.refineDetail) diagnostics.enhanced_fine_coverage = diagnostics.enhanced_detail_coverage;

        if (blurActive) {
            const Clock::time_point blurStart = Clock::now();
            const cv::Mat velocity = View(*input.motion_velocity, kGridSide, kGridSide, CV_32FC2);
            cv::Mat blurred;
            MotionBlurDiagnostics blur;
            const Status status =
                MotionBlurAlongVelocity(invented, velocity, input.motion_blur_amount, blurred, cancel, &blur);
            if (status.code == StatusCode::Cancelled || cancelled()) return Cancelled();
            if (!status.ok()) return status;
            if (!ForGeneratorRows(options, diagnostics.parallel_row_stages,
                                  [&](int y) { BlurFoldInRow(channels, field.data(), invented, blurred, y); })) {
                return Cancelled();
            }
            diagnostics.motion_blur_ms = MillisecondsSince(blurStart);
            diagnostics.motion_blur_max_streak_px = blur.maxStreakPx;
            diagnostics.motion_blur_gpu_passes = blur.gpuPasses;
            diagnostics.motion_blur_fallbacks = blur.fallbacks;
        }
    }

    // Output.
    if (cancelled()) return Cancelled();
    const Clock::time_point copyStart = Clock::now();
    std::vector<float> weightValues = detailWeightOut != nullptr ? MapValues(detailWeight) : std::vector<float>();
    std::vector<float> editOnlyValues =
        editOnlyOut != nullptr && !editOnlyWeight.empty() ? MapValues(editOnlyWeight) : std::vector<float>();
    std::vector<float> temporal = temporalDetailOut != nullptr ? input.source->temporal_detail : std::vector<float>();
    diagnostics.output_copy_ms = MillisecondsSince(copyStart);
    if (cancelled()) return Cancelled();
    out.clear();
    if (detailWeightOut != nullptr) *detailWeightOut = std::move(weightValues);
    if (pullFieldOut != nullptr) *pullFieldOut = std::move(field);
    if (temporalDetailOut != nullptr) *temporalDetailOut = std::move(temporal);
    if (limitOut != nullptr) *limitOut = std::move(limitValues);
    if (editOnlyOut != nullptr) *editOnlyOut = std::move(editOnlyValues);
    if (shutLidOut != nullptr) *shutLidOut = std::move(shutLids);
    return Status::Success();
}

namespace {

// The miss between a jaw pixel's read and the registered one from which it begins to go to the
// Automatic detail, and from which it goes whole, in the caller's unit (grid pixels for a field
// fitted to the face's contour, frame pixels for one that is not). Graded from 1 to 2 grid pixels
// (the outline test's grading of the landmarks' miss), they left Photographed's field reading the
// rolled jaw 1 to 1.5 grid pixels off beside the mouth: its skin came out 8 frame pixels over the
// plate at 3840 x 2160.
constexpr double kJawMissBegins = 0.5;
constexpr double kJawMissWhole = 1.0;

}  // namespace

cv::Mat JawReadOffItsPlace(const cv::Mat& field, const AutomaticDetail& automatic, const cv::Mat& mouthRoad,
                           const ReprojectionFrame* carried, double missUnit) {
    const cv::Mat& jaw = automatic.jaw_zone;
    if (field.empty() || jaw.empty() || automatic.registration.empty() || automatic.weight.empty()) return cv::Mat();
    cv::Mat handed = cv::Mat::zeros(kGridSide, kGridSide, CV_32FC1);
    for (int y = 0; y < kGridSide; ++y) {
        const float* zone = jaw.ptr<float>(y);
        const cv::Vec2f* read = field.ptr<cv::Vec2f>(y);
        const cv::Vec2f* registered = automatic.registration.ptr<cv::Vec2f>(y);
        const float* taken = automatic.weight.ptr<float>(y);
        const float* road = mouthRoad.empty() ? nullptr : mouthRoad.ptr<float>(y);
        float* out = handed.ptr<float>(y);
        for (int x = 0; x < kGridSide; ++x) {
            if (!(zone[x] > 0.0f) || !(taken[x] > 0.0f)) continue;
            cv::Vec2f there = registered[x];
            if (carried != nullptr) there += CarriedOffset(*carried, static_cast<float>(x), static_cast<float>(y));
            const double apart = std::hypot(read[x][0] - there[0], read[x][1] - there[1]);
            const double outside = road != nullptr ? 1.0 - std::clamp(static_cast<double>(road[x]), 0.0, 1.0) : 1.0;
            const double share = static_cast<double>(zone[x]) * std::min(1.0, static_cast<double>(taken[x])) * outside *
                                 GradedWeight(apart, kJawMissBegins * missUnit, kJawMissWhole * missUnit);
            out[x] = static_cast<float>(share);
        }
    }
    cv::dilate(handed, handed, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    cv::GaussianBlur(handed, handed, cv::Size(0, 0), 1.0, 1.0, cv::BORDER_REPLICATE);
    return handed;
}

cv::Mat GeneratedCellsInsideTheFace(const UhdFeatureGeometry& geometry, const cv::Mat& cells, const cv::Mat& mouth) {
    if (cells.empty() || cells.size() != cv::Size(kGridSide, kGridSide) || cells.type() != CV_32FC1) return cells;
    const std::vector<cv::Point2f> line =
        feature_geometry::ExtendedJawLine(feature_geometry::TransportedFaceContour(geometry));
    if (line.empty()) return cells;
    cv::Mat inside = cells.clone();
    ForRowBands(kGridSide, 4, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* c = inside.ptr<float>(y);
            const float* m = mouth.empty() ? nullptr : mouth.ptr<float>(y);
            for (int x = 0; x < kGridSide; ++x) {
                if (!(c[x] > 0.0f)) continue;
                // Not a number where the line says nothing (above the face's chord): kept.
                if (feature_geometry::JawLineDistance(line, x, y) < 0.0) c[x] = 0.0f;
                if (m != nullptr && !(m[x] > 0.0f)) c[x] = 0.0f;
            }
        }
    });
    return inside;
}

void HandJawToAutomatic(const ReprojectionFrame& frame, cv::Mat& field, bool fieldFitsTheJaw,
                        const AutomaticDetail& automatic, const cv::Mat& mouthRoad, cv::Mat& exclusion) {
    // A field fitted to the face's contour misses the jaw by as much as the landmarks do, a grid
    // pixel or two; one that follows the mouth alone is measured against the frame's pixels.
    const double missUnit = fieldFitsTheJaw ? 1.0 : 1.0 / std::max(1.0, static_cast<double>(frame.nativeScale));
    const cv::Mat handed = JawReadOffItsPlace(field, automatic, mouthRoad, &frame, missUnit);
    if (handed.empty()) return;
    if (exclusion.empty()) exclusion = cv::Mat::zeros(kGridSide, kGridSide, CV_32FC1);
    cv::max(exclusion, handed, exclusion);
    ForRowBands(kGridSide, 4, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const float* h = handed.ptr<float>(y);
            const cv::Vec2f* registered = automatic.registration.ptr<cv::Vec2f>(y);
            cv::Vec2f* read = field.ptr<cv::Vec2f>(y);
            for (int x = 0; x < kGridSide; ++x) {
                if (!(h[x] > 0.0f)) continue;
                const cv::Vec2f there =
                    registered[x] + CarriedOffset(frame, static_cast<float>(x), static_cast<float>(y));
                read[x] += h[x] * (there - read[x]);
            }
        }
    });
}

void TakeTheJawOffTheRoad(const cv::Mat& motion, const AutomaticDetail& automatic, cv::Mat& mouthRoad) {
    if (mouthRoad.empty()) return;
    const cv::Mat handed = JawReadOffItsPlace(motion, automatic, cv::Mat(), nullptr, 1.0);
    if (!handed.empty()) mouthRoad = mouthRoad.mul(1.0f - handed);
}

void HandBackUncarriedEyes(const UhdFeatureGeometry& geometry, const cv::Mat& warpStart, float ax, float ay,
                           cv::Mat& support, cv::Mat& aligned, cv::Mat& fieldA, cv::Mat& fieldB, cv::Mat& featureWeight,
                           std::array<int32_t, 2>& outcome) {
    for (int k = 0; k < 2; ++k) {
        int32_t& o = outcome[static_cast<std::size_t>(k)];
        const bool carried = o == static_cast<int32_t>(UhdSourceOnlyEyeOutcome::Carried) ||
                             o == static_cast<int32_t>(UhdSourceOnlyEyeOutcome::BoundaryCarried);
        const cv::Mat eye = UncarriedEyeSupport(geometry, k, carried ? &fieldA : nullptr);
        if (eye.empty()) continue;
        // A carried eye whose field misses says so; one not carried keeps the reason it was not.
        if (carried) o = static_cast<int32_t>(UhdSourceOnlyEyeOutcome::Uncarried);
        for (int y = 0; y < kGridSide; ++y) {
            const float* e = eye.ptr<float>(y);
            float* s = support.ptr<float>(y);
            cv::Vec2f* a = fieldA.ptr<cv::Vec2f>(y);
            const cv::Vec2f* start = warpStart.ptr<cv::Vec2f>(y);
            float* trust = fieldB.empty() ? nullptr : fieldB.ptr<float>(y);
            float* pulled = aligned.empty() ? nullptr : aligned.ptr<float>(y);
            float* region = featureWeight.empty() ? nullptr : featureWeight.ptr<float>(y);
            for (int x = 0; x < kGridSide; ++x) {
                // The whole share goes, its fade too: a pixel with any source-only share takes the
                // source-only field as its pull's displacement, and over the fade of a share scaled
                // by 1 - e (up to a quarter where the eye's support and e fade together) the
                // photograph was read along the field that does not carry the eye (under the three
                // turns at once, scribbles of its outline above and beside both eyes). Nor does its
                // feature weight stay: it raised the detail weight over the eye to the source-only
                // region's, and the eye the default mode makes came out with wavy lids and a
                // bulging iris (under the three turns at once in Eye Pixels Warp Source Only at
                // 3840 x 2160, the eye's window 14.3 against the default mode's 6.3).
                if (e[x] > 0.0f) {
                    s[x] = 0.0f;
                    if (region) region[x] = 0.0f;
                }
                a[x] += e[x] * (start[x] - a[x]);
                if (trust) trust[x] *= 1.0f - e[x];
                if (pulled) {
                    const float gx = static_cast<float>(x) - ax;
                    const float gy = static_cast<float>(y) - ay;
                    if (OnGrid(gx, gy) && Bilinear<1>(eye, gx, gy)[0] > 0.0f) pulled[x] = 0.0f;
                }
            }
        }
    }
}

}  // namespace velmora::uhd_reprojection
