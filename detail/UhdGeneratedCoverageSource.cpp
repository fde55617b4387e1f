/*
 * Prepares a face coverage map for one crop and later turns it, with a neutral and an edited
 * generated face, into a per-pixel limit for generated detail. Both preparation overloads reset
 * their output, check what they alone need and hand over to Prepare, which builds the support
 * mask, scales it to the crop's native size and stores it with the alignment offset.
 * ReprojectUhdGeneratedCoverage then takes such a prepared source, validates it with the other
 * inputs and passes both to the shared source-anchored reprojection, keeping just the limit.
 * Preparation has to succeed first, because a source that fails valid() is refused. Cancellation
 * is polled between the costly steps, and OpenCV and allocation exceptions are turned into
 * Internal statuses.
 */
#include "detail/UhdGeneratedCoverageSource.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/RefinedDetailFlow.h"
#include "detail/UhdDetailReprojection.h"
#include "detail/UhdDetailReprojectionInternal.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdTemporalDiagnosticsInternal.h"
#include "tracking/FaceAlignment.h"

namespace velmora {
namespace {

using uhd_reprojection::kGridPixels;
using uhd_reprojection::kGridSide;
using uhd_source::Cancelled;
using uhd_source::Invalid;
using uhd_source::IsCancelled;

// With this many landmarks Prepare samples no reference crop; any other count needs one unless the
// options carry an alignment.
constexpr std::size_t kFaceLandmarkCount = 203;
constexpr std::size_t kRgbValues = kGridPixels * 3;
// The visibility maps are 64 x 64, so 4096 values each.
constexpr std::size_t kCoarseValues = 64 * 64;
constexpr const char* kInvalidGeometry = "UHD coverage preparation received invalid source geometry.";
constexpr const char* kNeedsAlignment = "UHD coverage preparation from a frame size needs the face alignment.";
constexpr const char* kInvalidCoverageInputs = "UHD generated coverage received invalid inputs.";

// A null pointer counts as a wrong size, so callers may dereference after a true result.
bool Sized(const std::vector<float>* values, std::size_t count) { return values != nullptr && values->size() == count; }

// The preparation shared by both forms. `frame` is null when only the frame's size is known; the
// options then carry the alignment, so neither the crop sampling nor the alignment reads pixels.
Status Prepare(const FloatRgbFrame* frame, const CropTransform& crop, std::span<const Point2d> landmarks,
               const std::vector<float>& neutral, UhdGeneratedCoverageSource& out,
               const UhdDetailExecutionOptions& options) {
    // The exact length of `neutral` matters beyond this test: the image header built over it
    // further down has no bounds of its own and would read past a shorter vector.
    if (crop.size != kGridSide || !std::isfinite(crop.extent) || !(crop.extent > 0.0) || neutral.size() != kRgbValues) {
        return Invalid(kInvalidGeometry);
    }
    if (IsCancelled(options)) return Cancelled();
    try {
        cv::Mat support;
        int stages = 0;
        Status status = uhd_source::BuildUhdFaceSupport(crop, landmarks, options, support, stages);
        if (!status.ok()) return status;
        if (IsCancelled(options)) return Cancelled();

        // The side of the stored map follows the crop's extent rather than the 512 grid, so the
        // support is resampled to n x n before it is copied out.
        const int n = UhdDetailNativeDimension(crop.extent);
        cv::Mat native;
        cv::resize(support, native, cv::Size(n, n), 0.0, 0.0, cv::INTER_LINEAR);

        cv::Mat reference;
        // The reference stays empty when the options supply an alignment or all 203 landmarks are
        // present. The size-only overload has already insisted on an alignment, so the null test
        // here guards the dereference of `frame` just below.
        if (options.alignment == nullptr && landmarks.size() != kFaceLandmarkCount) {
            // Phase alignment against the frame's own crop: only possible with its pixels.
            if (frame == nullptr) return Invalid(kNeedsAlignment);
            status = SampleAntialiasedDetailCrop(*frame, crop, kGridSide, reference, DetailCropBorder::Zero,
                                                 DetailCropKernel::Bilinear);
            if (!status.ok()) return status;
        }
        // A header over the caller's floats, not a copy. The const_cast is there because cv::Mat
        // takes a non-const data pointer; the vector must stay alive and unresized while the
        // header is in use.
        const cv::Mat neutralImage(kGridSide, kGridSide, CV_32FC3, const_cast<float*>(neutral.data()));
        NeutralAlignmentResult alignment;
        status = uhd_source::ResolveUhdFaceAlignment(frame != nullptr ? uhd_source::FrameView(*frame) : cv::Mat(), crop,
                                                     landmarks, neutralImage, reference, options, alignment);
        if (!status.ok()) return status;
        if (IsCancelled(options)) return Cancelled();

        UhdGeneratedCoverageSource result;
        result.dimension = n;
        // An alignment that was not accepted is no error: the source is still produced, with a
        // zero offset.
        result.alignment_dx = alignment.accepted ? alignment.dx : 0.0;
        result.alignment_dy = alignment.accepted ? alignment.dy : 0.0;
        const float* values = native.ptr<float>();
        // The resize allocated `native` itself, so its rows are contiguous and one range copies
        // them all; n = 1024 gives 1,048,576 floats. The casts come before the product so that it
        // is formed in size_t.
        result.coverage.assign(values, values + static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
        if (IsCancelled(options)) return Cancelled();
        // The sole write to `out`. An earlier return or an exception leaves it in the reset state
        // the public overloads gave it.
        out = std::move(result);
        return Status::Success();
    } catch (const cv::Exception& error) {
        return Status(StatusCode::Internal, error.what());
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::Internal, "UHD coverage preparation ran out of memory.");
    }
}

// The edited visibility is required, while the neutral one may be null but must have 4096 values
// when given. The blend has no upper bound here. The policy ranges are the same as in
// ValidPixelPolicy, so a new mode has to be admitted in both places.
bool ValidCoverageInput(const UhdDetailReprojectionInput& in, const UhdGeneratedCoverageSource& coverage) {
    if (!coverage.valid()) return false;
    if (!Sized(in.neutral, kRgbValues) || !Sized(in.edited, kRgbValues) ||
        !Sized(in.edited_visibility, kCoarseValues)) {
        return false;
    }
    if (in.neutral_visibility != nullptr && in.neutral_visibility->size() != kCoarseValues) return false;
    if (!std::isfinite(in.reprojection_blend) || !(in.reprojection_blend >= 0.0)) return false;
    const UhdFeaturePixelPolicy& policy = in.pixel_policy;
    return policy.mouth >= 0 && policy.mouth <= 2 && (policy.eyes == 0 || policy.eyes == 1);
}

}  // namespace

UhdGeneratedCoverageSource::UhdGeneratedCoverageSource(UhdGeneratedCoverageSource&& other) noexcept {
    *this = std::move(other);
}

// Clearing the moved-from vector makes the other object fail valid(), since its dimension and
// offsets keep their old values and a moved-from vector has no guaranteed size. The
// self-assignment test keeps that clear from wiping the object's own map.
UhdGeneratedCoverageSource& UhdGeneratedCoverageSource::operator=(UhdGeneratedCoverageSource&& other) noexcept {
    if (this == &other) return *this;
    dimension = other.dimension;
    alignment_dx = other.alignment_dx;
    alignment_dy = other.alignment_dy;
    coverage = std::move(other.coverage);
    other.coverage.clear();
    return *this;
}

// The range test comes first, so a negative dimension never reaches the conversion to size_t. At
// the upper limit the map holds 2048 x 2048 = 4,194,304 values. The coverage values themselves are
// not examined.
bool UhdGeneratedCoverageSource::valid() const {
    if (dimension < 512 || dimension > 2048) return false;
    const std::size_t side = static_cast<std::size_t>(dimension);
    return coverage.size() == side * side && std::isfinite(alignment_dx) && std::isfinite(alignment_dy);
}

// The reset comes before the frame check, so a refused frame also discards what `out` held before.
Status PrepareUhdGeneratedCoverageSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                         std::span<const Point2d> landmarks, const std::vector<float>& neutral,
                                         UhdGeneratedCoverageSource& out, const UhdDetailExecutionOptions& options) {
    out = UhdGeneratedCoverageSource();
    if (!uhd_source::FramePresent(frame)) return Invalid(kInvalidGeometry);
    return Prepare(&frame, crop, landmarks, neutral, out, options);
}

// For callers that know the frame's size but hold no pixels. Width and height are only tested for
// being positive and are not passed on; the geometry comes from `crop`, and the alignment must
// come with the options.
Status PrepareUhdGeneratedCoverageSource(int width, int height, const CropTransform& crop,
                                         std::span<const Point2d> landmarks, const std::vector<float>& neutral,
                                         UhdGeneratedCoverageSource& out, const UhdDetailExecutionOptions& options) {
    out = UhdGeneratedCoverageSource();
    if (width <= 0 || height <= 0 || options.alignment == nullptr) return Invalid(kNeedsAlignment);
    return Prepare(nullptr, crop, landmarks, neutral, out, options);
}

Status ReprojectUhdGeneratedCoverage(const UhdDetailReprojectionInput& input,
                                     const UhdGeneratedCoverageSource& coverageSource, std::vector<float>& out,
                                     UhdDetailReprojectionDiagnostics* diagnostics,
                                     const UhdDetailExecutionOptions& options) {
    using Clock = std::chrono::steady_clock;
    // Clearing first means every failure returns an empty vector. `out` must not be one of the
    // input's vectors: it would be emptied here and then fail the size checks.
    out.clear();
    const Clock::time_point start = Clock::now();
    // Declared before the publisher, which is given its address, and therefore destroyed after it.
    UhdDetailReprojectionDiagnostics local = uhd_reprojection::StartedReprojectionDiagnostics();
    const uhd_diagnostics::ScopedDiagnosticsPublisher<UhdDetailReprojectionDiagnostics, Clock> publisher(
        &local, diagnostics, start);

    if (!ValidCoverageInput(input, coverageSource)) return Invalid(kInvalidCoverageInputs);
    if (IsCancelled(options)) return Cancelled();
    try {
        const cv::Mat neutral(kGridSide, kGridSide, CV_32FC3, const_cast<float*>(input.neutral->data()));
        const cv::Mat edited(kGridSide, kGridSide, CV_32FC3, const_cast<float*>(input.edited->data()));
        // The size was checked above, so the 64 x 64 header covers the vector exactly. Without a
        // neutral visibility map this test is skipped.
        if (input.neutral_visibility != nullptr &&
            !uhd_source::FiniteMatrix(
                cv::Mat(64, 64, CV_32FC1, const_cast<float*>(input.neutral_visibility->data())))) {
            return Invalid("UHD detail received nonfinite neutral visibility.");
        }
        // The reprojection fills two vectors, of which `scratch` is dropped on return. `limit`
        // reaches `out` only after an ok status, so a partly filled result is not handed to the
        // caller.
        std::vector<float> scratch;
        std::vector<float> limit;
        const Status status =
            uhd_reprojection::ReprojectSourceAnchoredDetail(input, neutral, edited, scratch, local, options, nullptr,
                                                            nullptr, nullptr, &limit, &coverageSource, nullptr);
        if (!status.ok()) return status;
        out = std::move(limit);
        return Status::Success();
    } catch (const cv::Exception& error) {
        out.clear();
        return Status(StatusCode::Internal, error.what());
    } catch (const std::bad_alloc&) {
        out.clear();
        return Status(StatusCode::Internal, "UHD generated coverage ran out of memory.");
    }
}

}  // namespace velmora
