/*
 * Turns face landmarks into a soft mask on the 512 grid and derives two more maps from such a
 * mask. The mask is the convex hull of the landmarks, grown and given a smooth edge; the cache
 * keeps recent masks, keyed by the exact bits of their inputs. The preview support lifts the mask
 * toward 1, and its identity hashes the inputs behind it. The edit support combines the mask with
 * colour differences and motion between two generations, then grows and blurs the result.
 */
#include "detail/UhdFaceSupport.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdEditMotion.h"
#include "image/BandedFilter.h"
#include "image/CropTransform.h"

namespace velmora {
namespace {

using uhd_source::Invalid;
using uhd_source::kGrid;
using uhd_source::SmoothUnit;

// Hull vertices beyond this reach cannot touch the 512 grid; the limit keeps the integer polygon of
// a wild landmark representable.
constexpr float kHullCoordinateLimit = 1048576.0f;  // 2^20
constexpr int kSupportGrowth = 49;                  // elliptical element: 24 pixels outward
constexpr float kSupportRamp = 10.0f;               // half width of the soft edge, in pixels

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

bool IsGridMap(const cv::Mat& m, int type) {
    return m.dims == 2 && m.type() == type && m.rows == kGrid && m.cols == kGrid;
}

// Round half to even of a hull vertex, within the representable reach.
int PolygonCoordinate(float v) {
    // A NaN would pass through the clamp, so non-finite vertices must be dropped beforehand, as
    // BuildUhdFaceSupport does with its points.
    return static_cast<int>(std::nearbyint(std::clamp(v, -kHullCoordinateLimit, kHullCoordinateLimit)));
}

// Comparing bit patterns makes the match exact: 0.0 and -0.0 give different keys, and a NaN
// matches itself, which it would not do as a double. The matrix has a fixed size, so the key's
// length also tells the number of landmarks.
std::vector<uint64_t> SupportKey(const CropTransform& crop, std::span<const Point2d> landmarks) {
    std::vector<uint64_t> key;
    key.reserve(crop.imageToCrop.size() + 2 * landmarks.size());
    for (double v : crop.imageToCrop) key.push_back(std::bit_cast<uint64_t>(v));
    for (const Point2d& p : landmarks) {
        key.push_back(std::bit_cast<uint64_t>(p.x));
        key.push_back(std::bit_cast<uint64_t>(p.y));
    }
    return key;
}

// FNV-1a needs the XOR before the multiplication. Taking the bytes by shifting makes the hash the
// same on machines of either byte order.
void HashDouble(uint64_t& hash, double value) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    for (int byte = 0; byte < 8; ++byte) {  // least significant byte first: little-endian order
        hash ^= (bits >> (8 * byte)) & 0xffu;
        hash *= kFnvPrime;
    }
}

float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

namespace uhd_source {

// The output stays empty on failure. Otherwise each pixel gets its signed distance to the edge of
// the grown hull, positive inside, mapped to 0..1 over a band of 10 pixels on either side of that
// edge.
Status BuildUhdFaceSupport(const CropTransform& crop, std::span<const Point2d> landmarks,
                           const UhdDetailExecutionOptions& options, cv::Mat& output, int& stages) {
    output.release();
    std::vector<cv::Point2f> kept;
    kept.reserve(landmarks.size());
    for (const Point2d& landmark : landmarks) {
        // A landmark that is not finite is skipped rather than failing the build; the build fails
        // only when fewer than three remain.
        if (!std::isfinite(landmark.x) || !std::isfinite(landmark.y)) continue;
        const Point2d mapped = TransformPoint(crop.imageToCrop, landmark);
        // Finiteness is judged on the stored floats: a huge finite double may overflow them.
        const cv::Point2f point(static_cast<float>(mapped.x), static_cast<float>(mapped.y));
        if (std::isfinite(point.x) && std::isfinite(point.y)) kept.push_back(point);
    }
    if (kept.size() < 3) return Invalid("UHD detail preparation requires at least three finite landmarks.");

    std::vector<cv::Point2f> hull;
    cv::convexHull(kept, hull, true, true);
    // Landmarks that coincide or lie on one line leave a hull of fewer than three vertices, which
    // encloses no area.
    if (hull.size() < 3) return Invalid("UHD detail landmark hull is degenerate.");
    std::vector<cv::Point> polygon;
    polygon.reserve(hull.size());
    for (const cv::Point2f& vertex : hull)
        polygon.emplace_back(PolygonCoordinate(vertex.x), PolygonCoordinate(vertex.y));

    cv::Mat mask = cv::Mat::zeros(kGrid, kGrid, CV_8UC1);
    cv::fillConvexPoly(mask, polygon, cv::Scalar(255), cv::LINE_AA, 0);
    BandedDilate(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(kSupportGrowth, kSupportGrowth)),
                 cv::BORDER_CONSTANT, options.serial);
    cv::Mat inside;
    // The antialiased edge becomes binary again here: 128 turns into 255 and 127 into 0. The
    // distance transforms measure to the nearest zero pixel, so a faint grey edge pixel would
    // otherwise count as fully set.
    cv::threshold(mask, inside, 127, 255, cv::THRESH_BINARY);
    cv::Mat outside;
    cv::bitwise_not(inside, outside);
    cv::Mat insideDistance;
    cv::Mat outsideDistance;
    // The two transforms are independent whole-plane passes, each on one thread: side by side.
    const auto transform = [&](int i) {
        cv::distanceTransform(i == 0 ? inside : outside, i == 0 ? insideDistance : outsideDistance, cv::DIST_L2,
                              cv::DIST_MASK_3, CV_32F);
    };
    if (options.serial) {
        transform(0);
        transform(1);
    } else {
        cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) transform(i);
        });
    }

    cv::Mat support(kGrid, kGrid, CV_32FC1);
    ForIndependentRows(kGrid, options.serial, stages, [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const float* di = insideDistance.ptr<float>(y);
            const float* dout = outsideDistance.ptr<float>(y);
            float* out = support.ptr<float>(y);
            for (int x = 0; x < kGrid; ++x) {
                // One of the two distances is 0 at every pixel, so the difference is the depth
                // inside the shape or minus the distance outside it. For d = 5 the ramp below is
                // read at (5 + 10) / 20 = 0.75, and for d = -10 or less the value is 0.
                const float d = di[x] - dout[x];
                float value = 0.0f;
                if (!std::isfinite(d) || d <= -kSupportRamp) {
                    value = 0.0f;
                } else if (d >= kSupportRamp) {
                    value = 1.0f;
                } else {
                    value = static_cast<float>(SmoothUnit((d + kSupportRamp) / (2.0f * kSupportRamp)));
                }
                out[x] = value;
            }
        }
    });
    output = support;
    return Status::Success();
}

}  // namespace uhd_source

Status UhdAnatomicalSupportCache::Lookup(const CropTransform& crop, std::span<const Point2d> landmarks,
                                         std::shared_ptr<const cv::Mat>& support) {
    support.reset();
    std::vector<uint64_t> key = SupportKey(crop, landmarks);
    // This reads entries_, so it may run only while mutex_ is held, as at both calls below.
    const auto find = [&]() {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto hit = find();
        if (hit != entries_.end()) {
            // splice relinks the node without copying it, so `hit` stays valid for the next line.
            entries_.splice(entries_.begin(), entries_, hit);
            support = hit->support;
            return Status::Success();
        }
    }

    // Built unlocked: a support costs a dilation and two distance transforms, and other keys must
    // not wait for it.
    auto built = std::make_shared<cv::Mat>();
    int stages = 0;
    // The new matrix is not yet visible to other threads, so it can be filled without the lock.
    Status status = uhd_source::BuildUhdFaceSupport(crop, landmarks, UhdDetailExecutionOptions{}, *built, stages);
    if (!status.ok()) return status;

    std::lock_guard<std::mutex> lock(mutex_);
    // The lock was released during the build, so the list must be searched again; otherwise one
    // key could end up with two entries and two different matrices.
    const auto stored = find();
    if (stored != entries_.end()) {  // another thread got there first: share its support
        entries_.splice(entries_.begin(), entries_, stored);
        support = stored->support;
        return Status::Success();
    }
    // The key is moved away here, and `find` refers to it, so `find` must not be called after this
    // line.
    entries_.push_front(Entry{std::move(key), std::move(built)});
    // The back holds the entry unused for longest. Dropping it releases only the cache's share of
    // the matrix.
    if (entries_.size() > kCapacity) entries_.pop_back();
    support = entries_.front().support;
    return Status::Success();
}

void UhdAnatomicalSupportCache::Clear() {
    std::list<Entry> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(entries_);
    }
    // The supports are freed here, outside the lock, unless a caller still holds them.
}

Status UhdPreviewPasteSupport(const cv::Mat& anatomicalSupport, double headPoseCoverage, double strength,
                              cv::Mat& output) {
    output.release();
    if (!IsGridMap(anatomicalSupport, CV_32FC1) || !std::isfinite(strength) || !std::isfinite(headPoseCoverage)) {
        return Invalid("Preview paste support needs a 512 x 512 anatomical support and finite strengths.");
    }
    float e = static_cast<float>(std::clamp(strength, 0.0, 1.0));
    // Only the strength is tested here. A positive strength with full coverage makes e 0 on the
    // next line, which yields a map of ones instead of an empty output.
    if (e <= 0.0f) return Status::Success();
    e = static_cast<float>((1.0 - std::clamp(headPoseCoverage, 0.0, 1.0)) * e);
    if (e >= 1.0f) {
        output = anatomicalSupport;
        return Status::Success();
    }
    cv::Mat eased(kGrid, kGrid, CV_32FC1);
    for (int y = 0; y < kGrid; ++y) {
        const float* s = anatomicalSupport.ptr<float>(y);
        float* out = eased.ptr<float>(y);
        for (int x = 0; x < kGrid; ++x) out[x] = 1.0f - e * (1.0f - Clamp01(s[x]));
    }
    output = eased;
    return Status::Success();
}

// Coverage and strength are hashed as given, not clamped, so strengths of 1.0 and 2.0 have
// different identities although they produce the same support.
uint64_t UhdPreviewPasteSupportIdentity(const CropTransform& crop, std::span<const Point2d> landmarks,
                                        double headPoseCoverage, double strength) {
    uint64_t hash = kFnvOffsetBasis;
    for (double v : crop.imageToCrop) HashDouble(hash, v);
    for (const Point2d& p : landmarks) {
        HashDouble(hash, p.x);
        HashDouble(hash, p.y);
    }
    HashDouble(hash, headPoseCoverage);
    HashDouble(hash, strength);
    return hash == 0 ? 1 : hash;
}

// Two signals are computed per pixel, colour change and motion, and the stronger one wins. The
// output is assigned only at the end, so it is empty after a failure or cancellation.
Status UhdStandardEditSupport(const cv::Mat& neutral, const cv::Mat& edited, const cv::Mat& anatomicalSupport,
                              double headPoseCoverage, cv::Mat& output, const CancelCallback& cancel,
                              const cv::Mat* editForward) {
    output.release();
    if (!IsGridMap(neutral, CV_32FC3) || !IsGridMap(edited, CV_32FC3) || !IsGridMap(anatomicalSupport, CV_32FC1) ||
        !std::isfinite(headPoseCoverage) || !uhd_source::FiniteMatrix(neutral) || !uhd_source::FiniteMatrix(edited)) {
        return Invalid("Standard edit support needs matching finite 512 x 512 generations.");
    }
    const float c = static_cast<float>(std::clamp(headPoseCoverage, 0.0, 1.0));

    // Per pixel: the largest channel difference, weighted fully inside the support and by c outside.
    cv::Mat difference(kGrid, kGrid, CV_32FC1);
    // Each row has its own slot for its maximum, so bands that run at the same time never write to
    // the same element and need no lock.
    std::vector<float> rowLargest(kGrid, 0.0f);
    ForRowBands(kGrid, 2, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec3f* n = neutral.ptr<cv::Vec3f>(y);
            const cv::Vec3f* e = edited.ptr<cv::Vec3f>(y);
            const float* s = anatomicalSupport.ptr<float>(y);
            float* out = difference.ptr<float>(y);
            float& largestOfRow = rowLargest[static_cast<std::size_t>(y)];
            for (int x = 0; x < kGrid; ++x) {
                const float w = Clamp01(s[x]);
                const float d =
                    std::max({std::abs(e[x][0] - n[x][0]), std::abs(e[x][1] - n[x][1]), std::abs(e[x][2] - n[x][2])});
                // With c = 0.25 a difference counts fully where the support is 1, by 0.625 where
                // it is 0.5 and by 0.25 where it is 0.
                out[x] = (c * (1.0f - w) + w) * d;
                largestOfRow = std::max(largestOfRow, out[x]);
            }
        }
    });
    const float largest = *std::max_element(rowLargest.begin(), rowLargest.end());
    // The weighted difference decides: with a coverage of 0, edits lying wholly outside the
    // support also end here with an empty output.
    if (largest == 0.0f) return Status::Success();  // nothing was edited

    // Only the forward motion is read: the backward flow would double the cost for nothing.
    cv::Mat forward;
    // A supplied flow of the wrong shape or with non-finite values is not an error; the motion is
    // measured here instead.
    if (editForward != nullptr && IsGridMap(*editForward, CV_32FC2) && uhd_source::FiniteMatrix(*editForward)) {
        forward = *editForward;
    } else {
        const Status status = EstimateUhdEditForwardFlow(edited, neutral, forward, cancel);
        if (!status.ok()) return status;
    }

    // The threshold follows the strongest change but has a floor: a largest difference of 0.5
    // gives 0.05, while 0.01 gives 0.002 rather than 0.001.
    const float threshold = std::max(0.002f, 0.1f * largest);
    cv::Mat support(kGrid, kGrid, CV_32FC1);
    ForRowBands(kGrid, 2, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
            const float* s = anatomicalSupport.ptr<float>(y);
            const float* dd = difference.ptr<float>(y);
            float* out = support.ptr<float>(y);
            for (int x = 0; x < kGrid; ++x) {
                const float w = Clamp01(s[x]);
                const float m = std::hypot(f[x][0], f[x][1]);
                float motion = 0.0f;
                // Motion of up to 0.3 pixels counts as none and 1 pixel or more counts fully; 0.65
                // pixels reads the ramp at its middle.
                if (std::isfinite(m) && m > 0.3f)
                    motion = m >= 1.0f ? 1.0f : static_cast<float>(SmoothUnit((m - 0.3f) / 0.7f));
                const float d = dd[x];
                float changed = 0.0f;
                if (std::isfinite(d) && d > 0.0f)
                    changed = d >= threshold ? 1.0f : static_cast<float>(SmoothUnit(d / threshold));
                // The weight is applied to the motion only, because the difference behind
                // `changed` was already weighted in the first pass.
                out[x] = std::max((c * (1.0f - w) + w) * motion, changed);
            }
        }
    });
    if (CancelRequested(cancel)) return uhd_source::Cancelled();

    // The 9 x 9 element reaches 4 pixels outward. Growing comes before the blur so that the
    // softening falls mostly around the changed pixels instead of eating into them.
    BandedDilate(support, support, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)), cv::BORDER_CONSTANT);
    BandedFilter(support, support, false, [](const cv::Mat& rows, cv::Mat& out) {
        cv::GaussianBlur(rows, out, cv::Size(15, 15), 3.0, 3.0, cv::BORDER_REPLICATE);
    });
    // Rounding in the blur weights could lift a value slightly above 1, so the range is restored
    // here.
    cv::min(support, 1.0, support);
    output = support;
    return Status::Success();
}

}  // namespace velmora
