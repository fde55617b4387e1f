/*
 * Measures the small shift between two crops of a face, scales it by the trust in the match and
 * steadies it over neighbouring frames. The two estimators return an error status for a wrong
 * layout, but report unusable pixels or a failed match through a result that is not accepted.
 * EstimateGeneratedFaceAlignment multiplies its shift by FaceAlignmentWeight and
 * SmoothFaceAlignment divides by the same weight, so both depend on that one curve. The state
 * shared between calls is the Hanning window cache, which a mutex guards.
 */
#include "tracking/FaceAlignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <mutex>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace velmora {
namespace internal {

struct HanningWindowCache::Impl {
    struct Entry {
        int width;
        int height;
        int type;
        std::shared_ptr<const cv::Mat> window;
        uint64_t bytes;
    };
    uint64_t maxEntries;
    uint64_t maxBytes;
    mutable std::mutex mutex;
    std::list<Entry> entries;  // most recently used first
    uint64_t bytes = 0;
    Stats counters;
};

HanningWindowCache::HanningWindowCache(uint64_t maxEntries, uint64_t maxBytes) : impl_(std::make_unique<Impl>()) {
    impl_->maxEntries = maxEntries;
    impl_->maxBytes = maxBytes;
}

HanningWindowCache::~HanningWindowCache() = default;

// The lock is held while a window is built, so two threads asking for the same new size build it
// once and the second finds it in the list. The returned pointer shares ownership, so a window
// evicted later stays alive for whoever still holds it.
std::shared_ptr<const cv::Mat> HanningWindowCache::Get(int width, int height, int type) {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (it->width == width && it->height == height && it->type == type) {
            std::shared_ptr<const cv::Mat> window = it->window;
            // Splicing relinks the node at the front without copying it, which keeps the list in
            // order of use for the eviction at its back.
            s.entries.splice(s.entries.begin(), s.entries, it);
            ++s.counters.hits;
            return window;
        }
    }
    ++s.counters.misses;
    auto window = std::make_shared<cv::Mat>();
    cv::createHanningWindow(*window, cv::Size(width, height), type);
    ++s.counters.creations;
    const uint64_t size = static_cast<uint64_t>(window->elemSize()) * window->total();
    // A window larger than the whole budget is handed out but not stored. This test also
    // guarantees that maxBytes - size in the loop below cannot wrap around.
    if (s.maxEntries == 0 || size > s.maxBytes) {
        ++s.counters.uncached;
        return window;
    }
    // The byte test subtracts instead of adding, so it cannot overflow. With limits of 8 entries
    // and 64 MiB, eight 1024x1024 windows of doubles at 8 MiB each fit exactly, and a ninth evicts
    // the least recently used one.
    while (!s.entries.empty() && (s.entries.size() >= s.maxEntries || s.bytes > s.maxBytes - size)) {
        s.bytes -= s.entries.back().bytes;
        s.entries.pop_back();
        ++s.counters.evictions;
    }
    s.entries.push_front({width, height, type, window, size});
    s.bytes += size;
    return window;
}

HanningWindowCache::Stats HanningWindowCache::GetStats() const {
    const Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // The counters hold the running events; the current sizes and limits are filled in here under
    // the same lock, so the snapshot is consistent.
    Stats stats = s.counters;
    stats.entries = s.entries.size();
    stats.bytes = s.bytes;
    stats.maxEntries = s.maxEntries;
    stats.maxBytes = s.maxBytes;
    return stats;
}

HanningWindowCache& NeutralAlignmentHanningWindowCache() {
    static HanningWindowCache cache(8, 67108864);
    return cache;
}

}  // namespace internal

namespace {

// Largest shift along one axis, in crop pixels. The neutral estimate rejects a larger shift, while
// the generated-face estimate clamps to it.
constexpr double kMaxShift = 3.0;

// The row stride counts floats, not bytes. The first three channels are checked, so a non-finite
// alpha does not fail the image.
bool FiniteRgb(const FloatImageView& view) {
    for (int y = 0; y < view.height; ++y) {
        const float* row = view.data + static_cast<int64_t>(y) * view.rowStride;
        for (int x = 0; x < view.width; ++x) {
            const float* p = row + static_cast<int64_t>(x) * view.channels;
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
        }
    }
    return true;
}

// The Mat borrows the view's pixels, so it must not outlive them and must be treated as read-only
// despite the const_cast. OpenCV wants the row step in bytes, hence the multiplication.
cv::Mat WrapView(const FloatImageView& view) {
    return cv::Mat(view.height, view.width, CV_32FC(view.channels), const_cast<float*>(view.data),
                   static_cast<size_t>(view.rowStride) * sizeof(float));
}

cv::Mat Grey32(const FloatImageView& view) {
    cv::Mat grey;
    cv::cvtColor(WrapView(view), grey, view.channels == 4 ? cv::COLOR_RGBA2GRAY : cv::COLOR_RGB2GRAY);
    return grey;
}

// Working on gradients removes a constant brightness difference between the two crops. The CV_64F
// result has to match the type of the Hanning window requested for the phase correlation.
cv::Mat GradientMagnitude64(const FloatImageView& view) {
    cv::Mat grey64;
    Grey32(view).convertTo(grey64, CV_64F);
    cv::Mat gx, gy, magnitude;
    cv::Sobel(grey64, gx, CV_64F, 1, 0, 3, 1.0, 0.0);
    cv::Sobel(grey64, gy, CV_64F, 0, 1, 3, 1.0, 0.0);
    cv::magnitude(gx, gy, magnitude);
    return magnitude;
}

// Landmarks may lie up to one crop width outside the 512-pixel square. The bound also keeps the
// later conversion to int within range.
bool LandmarkUsable(const Point2d& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= -512.0 && p.x <= 1024.0 && p.y >= -512.0 && p.y <= 1024.0;
}

std::vector<cv::Point> RoundedHull(std::span<const Point2d> landmarks) {
    std::vector<cv::Point> points;
    points.reserve(landmarks.size());
    for (const Point2d& p : landmarks) {
        points.emplace_back(static_cast<int>(std::nearbyint(p.x)), static_cast<int>(std::nearbyint(p.y)));
    }
    std::vector<cv::Point> hull;
    cv::convexHull(points, hull);
    return hull;
}

}  // namespace

double FaceAlignmentWeight(double response) {
    if (std::isnan(response)) return 0.0;
    const double t = std::clamp((response - 0.9) / (0.96 - 0.9), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

Status EstimateNeutralAlignment(const FloatImageView& first, const FloatImageView& second,
                                NeutralAlignmentResult& result) {
    result = {};
    auto usable = [](const FloatImageView& v) {
        return v.data != nullptr && v.width >= 64 && v.height >= 64 && v.channels >= 3 &&
               v.rowStride >= static_cast<int64_t>(v.width) * v.channels;
    };
    if (!usable(first) || !usable(second) || first.width != second.width || first.height != second.height) {
        return Status(StatusCode::InvalidLayout, "Neutral alignment requires equal RGB crops of at least 64x64.");
    }
    if (!FiniteRgb(first) || !FiniteRgb(second)) return Status();
    try {
        const cv::Mat a = GradientMagnitude64(first);
        const cv::Mat b = GradientMagnitude64(second);
        const std::shared_ptr<const cv::Mat> window =
            internal::NeutralAlignmentHanningWindowCache().Get(first.width, first.height, CV_64F);
        double response = 0.0;
        const cv::Point2d shift = cv::phaseCorrelate(a, b, *window, &response);
        if (!std::isfinite(response)) response = 0.0;
        result.response = response;
        // A shift beyond the limit is rejected as a whole, since a large peak offset is more
        // likely a false match than a small shift. The response is already stored, so a caller can
        // still read it for a rejected pair.
        if (std::isfinite(shift.x) && std::isfinite(shift.y) && std::abs(shift.x) <= kMaxShift &&
            std::abs(shift.y) <= kMaxShift && response >= 0.5) {
            // The correlation reports where the second image's content lies relative to the first;
            // the negated value moves it back. Content lying 1.2 pixels to the right gives dx =
            // -1.2.
            result.dx = -shift.x;
            result.dy = -shift.y;
            result.accepted = true;
        }
    } catch (const cv::Exception&) {
        result = {};
    }
    return Status();
}

Status EstimateGeneratedFaceAlignment(const FloatImageView& source, const FloatImageView& generated,
                                      std::span<const Point2d> sourceLandmarks, NeutralAlignmentResult& result) {
    result = {};
    auto usable = [](const FloatImageView& v) {
        return v.data != nullptr && v.width == 512 && v.height == 512 && v.channels == 3 && v.rowStride >= 1536;
    };
    if (!usable(source) || !usable(generated)) {
        return Status(StatusCode::InvalidLayout, "Face alignment requires 512-square RGB crops.");
    }
    if (!FiniteRgb(source) || !FiniteRgb(generated) || sourceLandmarks.size() <= 2) return Status();
    if (!std::all_of(sourceLandmarks.begin(), sourceLandmarks.end(), LandmarkUsable)) return Status();
    try {
        const std::vector<cv::Point> hull = RoundedHull(sourceLandmarks);
        // Nearly collinear landmarks give a hull too thin to register on; 64 square pixels is the
        // area of an 8x8 block.
        if (hull.size() < 3 || std::abs(cv::contourArea(hull)) < 64.0) return Status();
        cv::Mat mask = cv::Mat::zeros(512, 512, CV_8U);
        cv::fillConvexPoly(mask, hull, cv::Scalar(255), cv::LINE_8);
        cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)), cv::Point(-1, -1), 1,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
        // Landmarks may lie outside the crop, so a hull with enough area can still cover few
        // pixels of the mask.
        if (cv::countNonZero(mask) < 64) return Status();
        const cv::Mat s = Grey32(source);
        const cv::Mat g = Grey32(generated);
        cv::Scalar mean, deviation;
        cv::meanStdDev(s, mean, deviation, mask);
        // ECC needs contrast to follow, and a nearly flat region would give an arbitrary shift.
        if (deviation[0] < 0.01) return Status();
        cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
        // The search starts from no shift and stops after 60 iterations or a gain below 1e-5.
        // OpenCV throws when it cannot converge, and the handler below turns that into a result
        // that is not accepted.
        const double rho =
            cv::findTransformECC(s, g, warp, cv::MOTION_TRANSLATION,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 60, 1e-5), mask, 5);
        const double tx = -static_cast<double>(warp.at<float>(0, 2));
        const double ty = -static_cast<double>(warp.at<float>(1, 2));
        if (std::isfinite(rho) && rho >= 0.9 && std::isfinite(tx) && std::isfinite(ty)) {
            // The shift is clamped before it is weighted, so SmoothFaceAlignment can divide by the
            // weight and get back a value within the limit. With rho 0.93 and tx 4, dx is 0.5 * 3
            // = 1.5. At exactly 0.9 the result is accepted with a zero shift.
            const double w = FaceAlignmentWeight(rho);
            result.dx = w * std::clamp(tx, -kMaxShift, kMaxShift);
            result.dy = w * std::clamp(ty, -kMaxShift, kMaxShift);
            result.response = rho;
            result.accepted = true;
        }
    } catch (const cv::Exception&) {
        result = {};
    }
    return Status();
}

Status SmoothFaceAlignment(std::span<const FaceAlignmentSample> samples, const FaceAlignmentSmoothing& settings,
                           NeutralAlignmentResult& result, FaceAlignmentSmoothingDiagnostics* diagnostics) {
    // These limits keep the window within the nine slots of the arrays below and ensure that it
    // contains offset 0. Result is left untouched on this error.
    if (settings.firstOffset < -4 || settings.firstOffset > 0 || settings.lastOffset < 0 || settings.lastOffset > 4 ||
        !std::isfinite(settings.measurementVariance) || settings.measurementVariance <= 0.0 ||
        !std::isfinite(settings.processVariance) || settings.processVariance <= 0.0) {
        return Status(StatusCode::InvalidArgument, "Invalid face alignment smoothing window.");
    }
    // Offsets -2 to 1 give four slots, with the centre frame in slot 2.
    const int slots = settings.lastOffset - settings.firstOffset + 1;
    const int centre = -settings.firstOffset;
    std::array<int, 9> counts{};
    std::array<NeutralAlignmentResult, 9> held{};
    for (const FaceAlignmentSample& sample : samples) {
        if (sample.offset < settings.firstOffset || sample.offset > settings.lastOffset) continue;
        const int slot = sample.offset - settings.firstOffset;
        // An offset that occurs twice is ambiguous, so its slot is skipped later by the count
        // test, not settled by the first sample.
        if (++counts[slot] == 1) held[slot] = sample.alignment;
    }
    // The centre's own sample is the answer when there are no usable neighbours, and its response
    // is kept even after smoothing replaces the shift.
    result = counts[centre] == 1 ? held[centre] : NeutralAlignmentResult{};

    struct Measurement {
        bool usable = false;
        double x = 0.0, y = 0.0, variance = 0.0, weight = 0.0;
    };
    std::array<Measurement, 9> measured{};
    int usable = 0;
    bool neighbours = false;
    for (int i = 0; i < slots; ++i) {
        if (counts[i] != 1) continue;
        const NeutralAlignmentResult& a = held[i];
        if (!a.accepted || !std::isfinite(a.dx) || !std::isfinite(a.dy) || std::abs(a.dx) > kMaxShift ||
            std::abs(a.dy) > kMaxShift || std::isnan(a.response)) {
            continue;
        }
        const double w = FaceAlignmentWeight(a.response);
        if (!(w > 0.0)) continue;
        // Dividing by the weight recovers the raw shift, and the variance grows as trust falls. A
        // stored dx of 1.5 at weight 0.5 becomes 3 with variance 4 * 0.5 / 0.5 = 4; weight 1 gives
        // variance 0, an exact measurement.
        measured[i] = {true, std::clamp(a.dx / w, -kMaxShift, kMaxShift), std::clamp(a.dy / w, -kMaxShift, kMaxShift),
                       settings.measurementVariance * (1.0 - w) / w, w};
        ++usable;
        if (i != centre) neighbours = true;
    }
    if (diagnostics != nullptr) {
        diagnostics->usableSamples = usable;
        diagnostics->centreWeight = measured[centre].usable ? measured[centre].weight : 0.0;
        diagnostics->hasNeighbours = neighbours;
        diagnostics->centreMissing = neighbours && diagnostics->centreWeight == 0.0;
    }
    if (!neighbours) return Status();

    const double q = settings.processVariance;
    // Runs a forward Kalman pass over the slots for one axis, modelling the shift as a random
    // walk, then a backward pass that brings later frames into the centre.
    auto smooth = [&](bool xAxis) {
        std::array<double, 9> means{}, variances{};
        bool empty = true;
        double m = 0.0, p = 0.0;
        auto fuse = [&](double z, double r) {
            // A zero variance replaces the estimate outright, which also avoids 0/0 when both
            // variances are zero. Once the estimate is exact, a less certain measurement leaves it
            // unchanged.
            if (empty || r == 0.0) {
                m = z;
                p = r;
                empty = false;
            } else if (p > 0.0) {
                // The mean must be updated first because it needs the old p. With p = r = 4 the
                // mean moves halfway to z and p falls to 2.
                m = m + (z - m) * p / (p + r);
                p = p * r / (p + r);
            }
        };
        for (int i = 0; i < slots; ++i) {
            if (i > 0 && !empty) p += q;
            // A zero-shift observation at the centre pulls weak evidence towards no movement and
            // ensures an estimate exists from here on. If no earlier slot was usable, the centre's
            // own sample is then fused with a gain equal to its weight: 3 at weight 0.5 gives 1.5,
            // its stored dx again.
            if (i == centre) fuse(0.0, settings.measurementVariance);
            if (measured[i].usable) fuse(xAxis ? measured[i].x : measured[i].y, measured[i].variance);
            means[i] = empty ? 0.0 : m;
            variances[i] = empty ? 0.0 : p;
        }
        double next = means[slots - 1];
        // The backward pass stops at the centre because earlier slots are not needed for the
        // result. Each step moves the forward mean towards the later estimate by p / (p + q); a
        // zero variance keeps the forward mean.
        for (int i = slots - 2; i >= centre; --i) {
            next = variances[i] > 0.0 ? means[i] + (next - means[i]) * variances[i] / (variances[i] + q) : means[i];
        }
        return std::clamp(next, -kMaxShift, kMaxShift);
    };
    result.dx = smooth(true);
    result.dy = smooth(false);
    // Neighbours alone are enough for acceptance, so a frame without a usable sample of its own
    // still receives a shift.
    result.accepted = true;
    return Status();
}

// The translation is given in crop pixels and goes through the linear part of cropToImage into its
// offset. At scale 2 without rotation, a shift of 1.5 adds 3 image pixels. The other fields are
// copied unchanged.
CropTransform ApplyCropSpaceOutputTranslation(const CropTransform& transform, const Point2d& translation) {
    CropTransform out = transform;
    const auto& c = transform.cropToImage;
    out.cropToImage[2] += c[0] * translation.x + c[1] * translation.y;
    out.cropToImage[5] += c[3] * translation.x + c[4] * translation.y;
    return out;
}

// Fills support with 512x512 floats in row order: 1 well inside the face hull, falling softly to 0
// outside. Unlike the estimators, it reports bad or too few landmarks as an error, and support is
// left empty on failure.
Status GeneratedFaceRegistrationSupport(std::span<const Point2d> sourceLandmarks, std::vector<float>& support) {
    support.clear();
    if (sourceLandmarks.empty()) {
        return Status(StatusCode::InvalidLayout, "Face registration needs source landmarks.");
    }
    if (!std::all_of(sourceLandmarks.begin(), sourceLandmarks.end(), LandmarkUsable)) {
        return Status(StatusCode::InvalidLayout, "Invalid face registration landmarks.");
    }
    if (sourceLandmarks.size() < 3) {
        return Status(StatusCode::InvalidLayout, "Face registration needs source landmarks.");
    }
    try {
        const std::vector<cv::Point> hull = RoundedHull(sourceLandmarks);
        cv::Mat image = cv::Mat::zeros(512, 512, CV_32F);
        cv::fillConvexPoly(image, hull, cv::Scalar(1.0), cv::LINE_8);
        // The hull grows by 8 pixels before the blur, whose kernel reaches 16 further, so the soft
        // edge lies mostly outside the face instead of eating into it.
        cv::dilate(image, image, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(17, 17)), cv::Point(-1, -1), 1,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::GaussianBlur(image, image, cv::Size(33, 33), 6.0, 6.0, cv::BORDER_CONSTANT);
        support.assign(image.begin<float>(), image.end<float>());
    } catch (const cv::Exception& error) {
        support.clear();
        return Status(StatusCode::Internal, std::string("Generated face registration failed: ") + error.what());
    }
    return Status();
}

}  // namespace velmora
