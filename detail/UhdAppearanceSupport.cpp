/*
 * Scales each RGB pixel of the detail layer by appearance support divided by edit support, in
 * place. The entry checks sizes, supports and detail before the first write, then hands blocks of
 * rows to SupportRows, which runs them in parallel and reads both 512 maps at the matching grid
 * position. Cancellation is polled between blocks, when some rows may already be scaled, so each
 * failure goes through Fail, which empties the vector.
 */
#include "detail/UhdAppearanceSupport.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include <opencv2/core.hpp>

#include "detail/UhdSamplingKernels.h"

namespace velmora {
namespace {

constexpr int kGrid = 512;
constexpr size_t kGridValues = static_cast<size_t>(kGrid) * kGrid;
constexpr int kMinSide = 512;
constexpr int kMaxSide = 2048;
// Rows scaled between two cancellation polls: a 2048 image takes 32 blocks.
constexpr int kRowBlock = 64;
constexpr double kContainmentSlack = 0.000001;

constexpr const char* kCancelledMessage = "UHD detail processing was cancelled.";
constexpr const char* kDimensionsMessage = "UHD appearance support has invalid dimensions.";
constexpr const char* kSupportValuesMessage =
    "UHD appearance support must be finite, bounded, and contained in edit support.";
constexpr const char* kDetailValuesMessage = "UHD generated detail contains nonfinite pixels.";
constexpr const char* kAllocationMessage = "UHD appearance support ran out of memory.";

// Every outcome other than success drops the detail: a partly limited image must never be used.
Status Fail(std::vector<float>& detail, StatusCode code, std::string message) {
    detail.clear();
    // clear() alone keeps the capacity, which at n = 2048 is 48 MiB of floats.
    detail.shrink_to_fit();
    return Status(code, std::move(message));
}

// Indexes both spans without a bounds check, so the caller compares their sizes with kGridValues
// first.
bool SupportsValid(std::span<const float> appearance, std::span<const float> edit) {
    for (size_t i = 0; i < kGridValues; ++i) {
        const float a = appearance[i];
        const float e = edit[i];
        // Must come before the range tests: a NaN fails every comparison and would pass them.
        if (!std::isfinite(a) || !std::isfinite(e)) return false;
        if (a < 0.0f || a > 1.0f || e < 0.0f || e > 1.0f) return false;
        if (static_cast<double>(a) > static_cast<double>(e) + kContainmentSlack) return false;
    }
    return true;
}

// Zero support cannot remove a bad pixel, since NaN times 0 is still NaN; hence the scan before
// scaling.
bool AllFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Ranges count from firstRow, and each row is written by one worker only. The maps are held by
// reference and must outlive the loop.
class SupportRows final : public cv::ParallelLoopBody {
public:
    SupportRows(float* detail, int n, const cv::Mat& appearance, const cv::Mat& edit, int firstRow)
        : detail_(detail),
          n_(n),
          appearance_(appearance),
          edit_(edit),
          firstRow_(firstRow),
          scale_(static_cast<float>(n) * (1.0f / 512.0f)) {}

    void operator()(const cv::Range& range) const override {
        for (int row = firstRow_ + range.start; row < firstRow_ + range.end; ++row) {
            float* pixel = detail_ + static_cast<size_t>(row) * static_cast<size_t>(n_) * 3u;
            const float gy = static_cast<float>(row) / scale_;
            for (int x = 0; x < n_; ++x, pixel += 3) {
                const float gx = static_cast<float>(x) / scale_;
                // The maps are interpolated separately and divided afterwards. Halfway between a
                // node with both supports 0 and one with both 1, this gives 0.5 / 0.5 = 1, where
                // interpolated ratios would give 0.5.
                const float e = uhd_reprojection::Bilinear<1>(edit_, gx, gy)[0];
                float ratio = 0.0f;
                // Avoids dividing by zero. With a = 0.3 and e = 0.6 the ratio is 0.5; the clamp
                // absorbs an appearance slightly above the edit support, which the slack lets
                // through.
                if (e > 0.0f) {
                    const float a = uhd_reprojection::Bilinear<1>(appearance_, gx, gy)[0];
                    ratio = std::clamp(a / e, 0.0f, 1.0f);
                }
                pixel[0] *= ratio;
                pixel[1] *= ratio;
                pixel[2] *= ratio;
            }
        }
    }

private:
    float* detail_;
    int n_;
    const cv::Mat& appearance_;
    const cv::Mat& edit_;
    int firstRow_;
    float scale_;
};

}  // namespace

Status ApplyUhdAppearanceSupport(std::vector<float>& detail, int n, std::span<const float> appearanceSupport,
                                 std::span<const float> editSupport, const CancelCallback& cancel) {
    // Polled before the shortcut below, so a cancelled call clears the detail even when there is
    // no support to apply.
    if (CancelRequested(cancel)) return Fail(detail, StatusCode::Cancelled, kCancelledMessage);
    if (appearanceSupport.empty() || detail.empty()) return Status::Success();

    if (n < kMinSide || n > kMaxSide || detail.size() != static_cast<size_t>(n) * static_cast<size_t>(n) * 3u ||
        appearanceSupport.size() != kGridValues || editSupport.size() != kGridValues) {
        return Fail(detail, StatusCode::InvalidArgument, kDimensionsMessage);
    }
    if (!SupportsValid(appearanceSupport, editSupport)) {
        return Fail(detail, StatusCode::InvalidArgument, kSupportValuesMessage);
    }
    if (!AllFinite(detail)) return Fail(detail, StatusCode::InvalidArgument, kDetailValuesMessage);

    try {
        // Read-only views of the caller's maps; the loop below never writes through them.
        const cv::Mat appearance(kGrid, kGrid, CV_32FC1, const_cast<float*>(appearanceSupport.data()));
        const cv::Mat edit(kGrid, kGrid, CV_32FC1, const_cast<float*>(editSupport.data()));
        for (int first = 0; first < n; first += kRowBlock) {
            if (CancelRequested(cancel)) return Fail(detail, StatusCode::Cancelled, kCancelledMessage);
            // The last block may be shorter: n = 1000 leaves 40 rows after 15 full blocks.
            const int rows = std::min(kRowBlock, n - first);
            cv::parallel_for_(cv::Range(0, rows), SupportRows(detail.data(), n, appearance, edit, first));
        }
    } catch (const cv::Exception& e) {
        return Fail(detail, StatusCode::Internal, e.what());
    } catch (const std::bad_alloc&) {
        return Fail(detail, StatusCode::Internal, kAllocationMessage);
    }

    // Catches a request that arrived while the last block was running.
    if (CancelRequested(cancel)) return Fail(detail, StatusCode::Cancelled, kCancelledMessage);
    return Status::Success();
}

}  // namespace velmora
