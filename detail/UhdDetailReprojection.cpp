// The entry of the source-anchored UHD reprojection and the composition of its pull field.

#include "detail/UhdDetailReprojection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "detail/UhdDetailReprojectionInternal.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdSamplingKernels.h"
#include "detail/UhdTemporalDiagnosticsInternal.h"
#include "image/OriginalSourceWarp.h"

namespace velmora {
namespace {

using uhd_reprojection::kGridPixels;
using uhd_reprojection::kGridSide;

constexpr std::size_t kRgbValues = kGridPixels * 3;
constexpr std::size_t kCoarseValues = 64 * 64;
constexpr const char* kInvalidInputs = "UHD detail reprojection received invalid inputs.";

// A missing vector counts as wrongly sized, so required inputs need no null check of their own.
bool Sized(const std::vector<float>* values, std::size_t count) { return values != nullptr && values->size() == count; }

bool AllFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Covers pointers, sizes and scalar ranges only. The source pointer is tested before valid() is
// called on it, and the optional neutral visibility may be null but not of another size; its
// values are scanned later, in ReprojectUhdDetail.
bool ValidInput(const UhdDetailReprojectionInput& in) {
    if (!Sized(in.neutral, kRgbValues) || !Sized(in.edited, kRgbValues) ||
        !Sized(in.edited_visibility, kCoarseValues) || in.source == nullptr) {
        return false;
    }
    if (in.neutral_visibility != nullptr && in.neutral_visibility->size() != kCoarseValues) return false;
    if (!in.source->valid()) return false;
    // -0 passes; any negative value, however small, does not.
    if (!std::isfinite(in.reprojection_blend) || !(in.reprojection_blend >= 0.0)) return false;
    if (!std::isfinite(in.head_pose_coverage) || in.head_pose_coverage < 0.0 || in.head_pose_coverage > 1.0)
        return false;
    const UhdFeaturePixelPolicy& policy = in.pixel_policy;
    return policy.mouth >= 0 && policy.mouth <= 2 && (policy.eyes == 0 || policy.eyes == 1);
}

// Shares the vector's memory, so the vector must outlive the view and keep its size; the cast is
// there because cv::Mat takes a non-const pointer.
cv::Mat RgbView(const std::vector<float>& values) {
    return cv::Mat(kGridSide, kGridSide, CV_32FC3, const_cast<float*>(values.data()));
}

template <typename Clock>
double MillisecondsSince(typename Clock::time_point start) {
    return uhd_diagnostics::ElapsedMilliseconds(Clock::now() - start);
}

// Accepts null entries, because callers may leave out layers they do not want.
void ClearLayers(std::vector<float>& out, std::initializer_list<std::vector<float>*> layers) {
    out.clear();
    for (std::vector<float>* layer : layers) {
        if (layer != nullptr) layer->clear();
    }
}

}  // namespace

// Builds the n x n image from two sources: pixels with a positive detail weight come from the
// warp, the others are copied from the photograph. `out` is emptied before the inputs are read, so
// it must not be one of them, and it is filled only on success.
Status ComposeSourcePullField(const UhdDetailSource& source, const std::vector<float>& pullField,
                              const std::vector<float>& temporalDetail, const std::vector<float>& detailWeight,
                              std::vector<float>& out) {
    out.clear();
    const int n = source.dimension;
    // A negative side counts as 0 here, since converting it to size_t would give a huge value.
    const std::size_t nativeValues =
        static_cast<std::size_t>(n > 0 ? n : 0) * static_cast<std::size_t>(n > 0 ? n : 0) * 3;
    // The views below read n x n x 3 photograph values and a full 512 weight map.
    if (n <= 0 || source.photograph.size() != nativeValues ||
        (!detailWeight.empty() && detailWeight.size() != kGridPixels)) {
        return Status(StatusCode::InvalidArgument, kInvalidInputs);
    }
    // Native pixels per grid pixel. The two matrices are inverses without a half-pixel offset: at
    // n = 1024, image point (300, 200) is crop point (150, 100). The weight lookup below uses the
    // same mapping, so mask and warp stay aligned.
    const double e = n / 512.0;
    CropTransform crop;
    crop.imageToCrop = {1.0 / e, 0.0, 0.0, 0.0, 1.0 / e, 0.0, 0.0, 0.0, 1.0};
    crop.cropToImage = {e, 0.0, 0.0, 0.0, e, 0.0, 0.0, 0.0, 1.0};
    crop.centre = Point2d{n / 2.0, n / 2.0};
    crop.extent = n;
    crop.angle = 0.0;
    crop.size = kGridSide;

    std::vector<float> result(nativeValues, 0.0f);
    FloatImageView plate;
    plate.data = source.photograph.data();
    plate.width = n;
    plate.height = n;
    plate.channels = 3;
    // The stride counts floats, not bytes, so one row is n x 3.
    plate.rowStride = static_cast<int64_t>(n) * 3;
    plate.premultiplied = false;
    const float* photograph = source.photograph.data();
    // Pulls the plate rectangle at (x0, y0) into the result; a bad field is refused whatever the rectangle.
    auto pull = [&](int x0, int y0, int width, int height) {
        MutableFloatImageView target;
        // The target starts inside the full image and keeps its row stride, so a partial rectangle
        // lands in place. At n = 1024, (10, 2) starts at float (2 x 1024 + 10) x 3 = 6174.
        target.data = result.data() +
                      (static_cast<std::size_t>(y0) * static_cast<std::size_t>(n) + static_cast<std::size_t>(x0)) * 3;
        target.width = width;
        target.height = height;
        target.channels = 3;
        target.rowStride = static_cast<int64_t>(n) * 3;
        return WarpOriginalSourceRoi(plate, crop, x0, y0, pullField, temporalDetail, n, HostEncoding::Srgb, target, {},
                                     nullptr, nullptr);
    };
    // Without a weight map no pixel is selected for the warp. The pull over the whole image then
    // only contributes its status, and the photograph's values replace what it wrote.
    if (detailWeight.empty()) {
        const Status status = pull(0, 0, n, n);
        if (!status.ok()) return status;
        std::memcpy(result.data(), photograph, nativeValues * sizeof(float));
        out = std::move(result);
        return Status::Success();
    }

    // Untouched pixels are the photograph's own bits, not a resampled copy, so only the box of the
    // weighted pixels is pulled.
    const cv::Mat weight(kGridSide, kGridSide, CV_32FC1, const_cast<float*>(detailWeight.data()));
    const float inverse = static_cast<float>(1.0 / e);
    // One byte per pixel rather than vector<bool>, whose packed bits would make workers on
    // neighbouring rows write to the same byte.
    std::vector<uint8_t> weighted(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    std::vector<int> rowFirst(static_cast<std::size_t>(n));
    std::vector<int> rowLast(static_cast<std::size_t>(n));
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            uint8_t* marks = weighted.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(n);
            // An empty row keeps first = n and last = -1, and the merge below skips it by the
            // negative last.
            int first = n;
            int last = -1;
            for (int x = 0; x < n; ++x) {
                // Interpolation widens the selection. At n = 1024, a weight on grid column 100
                // alone marks native columns 199 to 201, read at 99.5, 100 and 100.5. A NaN weight
                // fails the test below and leaves the pixel unmarked.
                const float w = uhd_reprojection::Bilinear<1>(weight, static_cast<float>(x) * inverse,
                                                              static_cast<float>(y) * inverse)[0];
                marks[x] = w > 0.0f ? 1 : 0;
                if (marks[x] != 0) {
                    first = std::min(first, x);
                    last = x;
                }
            }
            rowFirst[static_cast<std::size_t>(y)] = first;
            rowLast[static_cast<std::size_t>(y)] = last;
        }
    });
    // The per-row extents are merged on one thread once the parallel loop has finished. Rows come
    // in ascending order, so the last weighted one simply overwrites `bottom`.
    int left = n, right = -1, top = n, bottom = -1;
    for (int y = 0; y < n; ++y) {
        if (rowLast[static_cast<std::size_t>(y)] < 0) continue;
        left = std::min(left, rowFirst[static_cast<std::size_t>(y)]);
        right = std::max(right, rowLast[static_cast<std::size_t>(y)]);
        top = std::min(top, y);
        bottom = y;
    }
    // Nothing weighted: one pixel is still pulled so that a bad field is refused as before.
    const Status status = right < 0 ? pull(0, 0, 1, 1) : pull(left, top, right - left + 1, bottom - top + 1);
    if (!status.ok()) return status;
    // The box also encloses unmarked pixels, for example between two separate weighted areas.
    // Their warped values are replaced here, as are the zeros outside the box and the single test
    // pixel when nothing was weighted.
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(n);
            for (int x = 0; x < n; ++x) {
                if (weighted[rowStart + static_cast<std::size_t>(x)] != 0) continue;
                const std::size_t at = (rowStart + static_cast<std::size_t>(x)) * 3;
                result[at] = photograph[at];
                result[at + 1] = photograph[at + 1];
                result[at + 2] = photograph[at + 2];
            }
        }
    });
    out = std::move(result);
    return Status::Success();
}

// Takes one of two routes after validation. A caller that asks for deferral and supplies
// `pullField` receives the layers without composition here; otherwise the layers go into local
// vectors and are composed into `out`.
Status ReprojectUhdDetail(const UhdDetailReprojectionInput& input, std::vector<float>& out,
                          UhdDetailReprojectionDiagnostics* diagnostics, const UhdDetailExecutionOptions& options,
                          std::vector<float>* detailWeight, std::vector<float>* pullField,
                          std::vector<float>* temporalDetail, std::vector<float>* generatedDetailLimit,
                          std::vector<float>* editOnlyWeight, std::vector<float>* shutLidLines) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    UhdDetailReprojectionDiagnostics local = uhd_reprojection::StartedReprojectionDiagnostics();
    // Declared after `local`, whose address it takes, so it is destroyed first, while `local`
    // still exists.
    const uhd_diagnostics::ScopedDiagnosticsPublisher<UhdDetailReprojectionDiagnostics, Clock> publisher(
        &local, diagnostics, start);

    // Done before validation, so a refused call cannot leave layers from an earlier one behind.
    ClearLayers(out, {detailWeight, pullField, temporalDetail, generatedDetailLimit, editOnlyWeight, shutLidLines});
    if (!ValidInput(input)) return Status(StatusCode::InvalidArgument, kInvalidInputs);
    if (CancelRequested(options.cancel)) return uhd_source::Cancelled();

    try {
        const cv::Mat neutral = RgbView(*input.neutral);
        const cv::Mat edited = RgbView(*input.edited);
        if (input.neutral_visibility != nullptr && !AllFinite(*input.neutral_visibility)) {
            return Status(StatusCode::InvalidArgument, "UHD detail received nonfinite neutral visibility.");
        }
        if (input.source->photograph.empty()) {
            return Status(StatusCode::InvalidArgument, "UHD detail requires the prepared native photograph.");
        }
        // Both conditions matter: deferral without a place for the pull field would leave the
        // caller nothing to compose from, so that case is composed below.
        if (pullField != nullptr && options.deferComposition) {
            return uhd_reprojection::ReprojectSourceAnchoredDetail(
                input, neutral, edited, out, local, options, detailWeight, pullField, temporalDetail,
                generatedDetailLimit, nullptr, editOnlyWeight, shutLidLines);
        }

        // A copy, because the caller's options are const. Deferral is forced so that the call
        // below delivers the separate layers the composition needs.
        UhdDetailExecutionOptions deferred(options);
        deferred.deferComposition = true;
        // Locals, because the composition needs these layers even when the caller passed null for
        // them.
        std::vector<float> weight;
        std::vector<float> field;
        std::vector<float> temporal;
        std::vector<float> scratch;
        std::vector<float> lids;
        Status status = uhd_reprojection::ReprojectSourceAnchoredDetail(
            input, neutral, edited, scratch, local, deferred, &weight, &field, &temporal, generatedDetailLimit, nullptr,
            editOnlyWeight, &lids);
        if (!status.ok()) return status;

        const Clock::time_point composeStart = Clock::now();
        status = ComposeSourcePullField(*input.source, field, temporal, weight, out);
        if (!status.ok()) return status;
        // Lid lines are optional, and only a full n x n x 3 layer is added. This follows the
        // composition, so the lines change warped and copied pixels alike; `shutLidLines` stays
        // empty on this route, as the lines are already in the image.
        if (lids.size() == out.size()) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] += lids[i];
        }
        // The time covers both the composition and the added lid lines.
        local.detail_fusion_ms = MillisecondsSince<Clock>(composeStart);
        if (CancelRequested(options.cancel)) {
            out.clear();
            return uhd_source::Cancelled();
        }
        // Handed over last, so an earlier failure or cancellation on this route leaves these three
        // layers empty.
        if (detailWeight != nullptr) *detailWeight = std::move(weight);
        if (pullField != nullptr) *pullField = std::move(field);
        if (temporalDetail != nullptr) *temporalDetail = std::move(temporal);
        return Status::Success();
    } catch (const cv::Exception& error) {
        ClearLayers(out, {detailWeight, pullField, temporalDetail, shutLidLines});
        return Status(StatusCode::Internal, std::string("UHD detail reprojection failed: ") + error.what());
    } catch (const std::bad_alloc&) {
        ClearLayers(out, {detailWeight, pullField, temporalDetail, shutLidLines});
        return Status(StatusCode::Internal, "UHD detail reprojection ran out of memory.");
    }
}

// With a null `pullField` the deferred route cannot be taken, so on success `out` holds the
// composed image.
Status ReprojectUhdDetail(const UhdDetailReprojectionInput& input, std::vector<float>& out) {
    return ReprojectUhdDetail(input, out, nullptr, UhdDetailExecutionOptions{}, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
}

}  // namespace velmora
