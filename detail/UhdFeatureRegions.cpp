/*
 * Measures the eyes and the mouth from landmarks, decides how far each can be relied on, and
 * builds the masks around them. ReadFeature measures one feature of one landmark set;
 * RegionGeometry compares the source, neutral and edited versions and merges their outlines into
 * one grown mask. That work is kept in a shared cache guarded by a mutex, and the soft edge of a
 * mask is added to its entry on first use. Regions adds the strength of the image change inside
 * each mask. The public functions combine these pieces into maps and turn OpenCV and memory
 * exceptions into statuses.
 */
#include "detail/UhdFeatureRegions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "image/BandedFilter.h"

namespace velmora {
namespace feature_geometry {
namespace {

constexpr int kLandmarkSetSize = 203;
constexpr int kPupilLandmark = 197;
constexpr int kContourFirst = 108;
constexpr int kContourLast = 144;
constexpr float kFeatherWidth = 3.0f;

// Positions from 0 to 511 inclusive are accepted. On failure nothing is appended, so the list
// keeps the points read before the bad one.
bool ReadPoint(std::span<const Point2d> landmarks, int index, std::vector<cv::Point2f>& points) {
    const Point2d& p = landmarks[static_cast<size_t>(index)];
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    if (p.x < 0.0 || p.x > kGrid - 1 || p.y < 0.0 || p.y > kGrid - 1) return false;
    points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    return true;
}

// Product of the three shape terms of a comparison feature; 0 when it is not usable.
double CompatibilityFactor(const Feature& x, const Feature& source, double scale) {
    if (!x.usable) return 0.0;
    const double ratio = x.width / scale;
    const double offset = Distance(x.centre, source.centre) / scale;
    return x.reliability * Smoothstep(0.34, 0.46, ratio, 0.0) * (1.0 - Smoothstep(2.125, 2.875, ratio, 0.0)) *
           (1.0 - Smoothstep(1.275, 1.725, offset, 0.0));
}

Status CaughtImageFailure(const cv::Exception& e) { return Status(StatusCode::Internal, e.what()); }

}  // namespace

// The result has three stages. A feature that cannot be read or is too large returns with
// `measured` unset; a measured one has a width, an opening and a reliability; it is `usable` only
// if that reliability is above 0. Callers must check the flag for the stage they need.
Feature ReadFeature(std::span<const Point2d> landmarks, int k) {
    Feature feature;
    if (landmarks.size() != static_cast<size_t>(kLandmarkSetSize) || k < 0 || k >= kFeatureCount) {
        return feature;
    }
    const bool eye = k < kMouthFeature;
    // Eye k uses landmarks 24k to 24k + 23 both as outline and as inner contour. The mouth has 48
    // to 83 as its outline and 84 to 107 as its inner contour.
    const int outlineFirst = eye ? 24 * k : 48;
    const int outlineCount = eye ? 24 : 36;
    const int innerFirst = eye ? 24 * k : 84;
    feature.outline.reserve(static_cast<size_t>(outlineCount));
    feature.inner.reserve(24);
    for (int i = 0; i < outlineCount; ++i) {
        // One unreadable point rejects the whole feature, and the outline may then be only partly
        // filled.
        if (!ReadPoint(landmarks, outlineFirst + i, feature.outline)) return feature;
    }
    for (int i = 0; i < 24; ++i) {
        if (!ReadPoint(landmarks, innerFirst + i, feature.inner)) return feature;
    }

    const cv::Point2f a = feature.outline[0];
    // The corners are point 0 and the point halfway round the outline: 12 of 24 for an eye, 18 of
    // 36 for the mouth.
    const cv::Point2f b = feature.outline[eye ? 12 : 18];
    const double width = Distance(a, b);
    feature.width = static_cast<float>(width);
    feature.centre = cv::Point2f(static_cast<float>((static_cast<double>(a.x) + b.x) * 0.5),
                                 static_cast<float>((static_cast<double>(a.y) + b.y) * 0.5));

    const cv::Rect box = cv::boundingRect(feature.outline);
    // Width and centre are already set when an oversized feature is turned away here, so they
    // alone do not show that it was measured.
    if (feature.width > 230.0f || box.width >= 251 || box.height >= 231) return feature;
    feature.measured = true;

    double aspectFactor = 0.0;
    // Coinciding corners would make the divisions below divide by zero. The aspect factor then
    // stays 0, and so does the reliability.
    if (feature.width > 0.0f) {
        // This is the unit normal of the line between the corners, so the opening does not depend
        // on how the head is tilted. For corners (100, 200) and (140, 200) it is (0, 1), and the
        // inner points (120, 192) and (120, 204) are 12 pixels apart across that line.
        const double nx = -(static_cast<double>(b.y) - a.y) / feature.width;
        const double ny = (static_cast<double>(b.x) - a.x) / feature.width;
        double opening = 0.0;
        // Points i and 24 - i face each other, from 1 and 23 to 11 and 13; points 0 and 12 have no
        // partner and are left out.
        for (int i = 1; i <= 11; ++i) {
            const cv::Point2f& p = feature.inner[static_cast<size_t>(i)];
            const cv::Point2f& q = feature.inner[static_cast<size_t>(24 - i)];
            const double across =
                std::abs((static_cast<double>(p.x) - q.x) * nx + (static_cast<double>(p.y) - q.y) * ny);
            opening = std::max(opening, across);
        }
        feature.opening = static_cast<float>(opening);
        // The factor falls once the opening exceeds 1.02 times the width and is 0 from 1.38 times
        // on. An opening of 12 at a width of 40 gives a ratio of 0.3 and costs nothing.
        aspectFactor = 1.0 - Smoothstep(1.02, 1.38, static_cast<double>(feature.opening) / feature.width, 0.0);
    }
    const double widthFactor = Smoothstep(3.4, 4.6, feature.width, 0.0);
    double innerLipFactor = 1.0;
    if (!eye) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const cv::Point2f& p : feature.inner) {
            // pointPolygonTest returns a signed distance, negative outside the polygon, so the
            // minimum belongs to the inner point that strays furthest out of the lip outline.
            // Straying by 2.55 pixels is tolerated; at 3.45 pixels the factor is 0.
            nearest = std::min(nearest, cv::pointPolygonTest(feature.outline, p, true));
        }
        innerLipFactor = Smoothstep(-3.45, -2.55, nearest, 0.0);
    }
    // Because the factors are multiplied, a single 0 makes the feature unusable however good the
    // others are.
    feature.reliability = static_cast<float>(widthFactor * aspectFactor * innerLipFactor);

    const double smallest = std::min({widthFactor, aspectFactor, innerLipFactor});
    if (smallest < 1.0) {
        // The gate names the factor that lowered the reliability most. On a tie width comes before
        // aspect, and aspect before the inner lip.
        feature.gate = widthFactor == smallest    ? UhdShapeGate::Width
                       : aspectFactor == smallest ? UhdShapeGate::Aspect
                                                  : UhdShapeGate::InnerLip;
    }

    if (feature.reliability > 0.0f) {
        feature.usable = true;
        if (eye) {
            // A missing or misplaced pupil does not make the eye unusable; it only keeps the score
            // from being computed.
            const Point2d& pupil = landmarks[static_cast<size_t>(kPupilLandmark + k)];
            feature.pupil = cv::Point2f(static_cast<float>(pupil.x), static_cast<float>(pupil.y));
            if (std::isfinite(pupil.x) && std::isfinite(pupil.y) && pupil.x >= 0.0 && pupil.x <= kGrid - 1 &&
                pupil.y >= 0.0 && pupil.y <= kGrid - 1) {
                const double inside = cv::pointPolygonTest(feature.outline, feature.pupil, true);
                // The full score needs a pupil at least 2 pixels inside the outline and an eye
                // open by at least 3 pixels. A pupil on the edge, or an opening of 1 pixel or
                // less, scores 0.
                feature.pupilScore =
                    static_cast<float>(Smoothstep(0.0, 2.0, inside, 0.0) * Smoothstep(1.0, 3.0, feature.opening, 0.0));
            }
        }
    }
    return feature;
}

// The polygon is drawn with 4 fractional bits, so vertices are rounded to sixteenths of a pixel:
// 100.25 becomes 1604. LINE_8 keeps the mask strictly 0 or 255, which the dilation and distance
// transform that follow rely on.
cv::Mat Mask(const std::vector<cv::Point2f>& polygon) {
    cv::Mat mask(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
    if (polygon.size() < 3) return mask;
    std::vector<cv::Point> fixed;
    fixed.reserve(polygon.size());
    for (const cv::Point2f& p : polygon) {
        fixed.emplace_back(static_cast<int>(std::lround(static_cast<double>(p.x) * 16.0)),
                           static_cast<int>(std::lround(static_cast<double>(p.y) * 16.0)));
    }
    const cv::Point* points = fixed.data();
    const int count = static_cast<int>(fixed.size());
    cv::fillPoly(mask, &points, &count, 1, cv::Scalar(255), cv::LINE_8, 4);
    return mask;
}

cv::Mat OutwardFeather(const cv::Mat& mask, float width) {
    // The transform measures to the nearest zero pixel, so the mask is inverted to make the
    // feature itself zero. The feather is then 1 on the mask and falls to 0 at `width` pixels from
    // it; with a width of 3 the middle of the ramp lies at 1.5 pixels.
    cv::Mat outside = 255 - mask;
    cv::Mat distance;
    cv::distanceTransform(outside, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    cv::Mat feather(distance.size(), CV_32FC1);
    ForRowBands(distance.rows, 2, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const float* d = distance.ptr<float>(y);
            float* f = feather.ptr<float>(y);
            for (int x = 0; x < distance.cols; ++x) {
                f[x] = static_cast<float>(1.0 - Smoothstep(0.0, width, d[x], 0.0));
            }
        }
    });
    return feather;
}

// Only the source landmarks count. The 37 contour points form a closed polygon that must cover at
// least 400 square pixels, the area of a 20 x 20 square.
bool HasCheekGeometry(const UhdFeatureGeometry& geometry) {
    if (geometry.source.size() != static_cast<size_t>(kLandmarkSetSize)) return false;
    std::vector<cv::Point2f> contour;
    contour.reserve(kContourLast - kContourFirst + 1);
    for (int i = kContourFirst; i <= kContourLast; ++i) {
        const Point2d& p = geometry.source[static_cast<size_t>(i)];
        contour.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return std::abs(cv::contourArea(contour)) >= 400.0;
}

namespace {

// Region geometries built lately, keyed by everything a geometry is built from. The eye and mouth
// regions of a frame are read by the feature visibility, the change envelope, the generated-detail
// limit and the source-only masks and warps; each would otherwise dilate the same masks again
// (elliptical elements of up to 65 x 65 pixels). Two frames' worth of regions are kept, so that
// renders of neighbouring frames running together do not evict each other's.
class RegionGeometryCache {
public:
    static constexpr size_t kCapacity = 2 * kFeatureCount * 2;

    // Each point list is preceded by its length, so moving a point from the end of one list to the
    // start of the next changes the key. Everything BuildRegionGeometry reads must be part of it,
    // or a stale region would be returned.
    static std::vector<uint64_t> Key(const UhdFeatureGeometry& geometry, int k) {
        std::vector<uint64_t> key;
        key.reserve(8 + 2 * (geometry.source.size() + geometry.neutral.size() + geometry.edited.size()));
        key.push_back(static_cast<uint64_t>(k));
        for (const float held : geometry.sourceReliability) key.push_back(std::bit_cast<uint32_t>(held));
        for (const std::span<const Point2d> points : {geometry.source, geometry.neutral, geometry.edited}) {
            key.push_back(points.size());
            for (const Point2d& p : points) {
                key.push_back(std::bit_cast<uint64_t>(p.x));
                key.push_back(std::bit_cast<uint64_t>(p.y));
            }
        }
        return key;
    }

    bool Find(const std::vector<uint64_t>& key, Region& region) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->key != key) continue;
            entries_.splice(entries_.begin(), entries_, entry);
            // The copy shares the mask's pixels with the cached entry, so whoever receives the
            // region must not write to its mask. After the splice the entry is at the front, and
            // the return keeps the loop from going on from its new place.
            region = entries_.front().region;
            return true;
        }
        return false;
    }

    // The caller builds without holding the lock, so the key is searched for again before
    // inserting. The entry starts without a feather.
    void Store(std::vector<uint64_t> key, const Region& region) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.key == key) return;  // another thread built it meanwhile
        }
        entries_.push_front(Entry{std::move(key), region, cv::Mat()});
        if (entries_.size() > kCapacity) entries_.pop_back();
    }

    // The outward feather of the region stored under `key`, built from `mask` on first use and
    // kept with the region; built afresh when no such region is stored.
    cv::Mat Feather(const std::vector<uint64_t>& key, const cv::Mat& mask) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Entry& entry : entries_) {
                if (entry.key == key && !entry.feather.empty()) return entry.feather;
            }
        }
        // The distance transform runs without the lock, so two threads may build the same feather.
        // The first to store it wins and the other returns the stored one. Asking for a feather
        // does not move its entry to the front.
        cv::Mat feather = OutwardFeather(mask, kFeatherWidth);
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry& entry : entries_) {
            if (entry.key != key) continue;
            if (entry.feather.empty()) entry.feather = feather;
            return entry.feather;
        }
        return feather;
    }

    void Clear() {
        // `dropped` is declared before the lock and so destroyed after it: the entries are freed
        // once the mutex is released.
        std::list<Entry> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(entries_);
    }

private:
    struct Entry {
        std::vector<uint64_t> key;
        Region region;
        cv::Mat feather;  // read-only once set; empty until first asked for
    };
    std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
};

RegionGeometryCache& RegionGeometries() {
    // The static is initialised on first use, which the language makes thread-safe, and one cache
    // then serves every caller in the process.
    static RegionGeometryCache cache;
    return cache;
}

// All three features are read before the check, so the caller has them even on failure. Only an
// unmeasured source fails the build; an unmeasured neutral or edited feature merely gets a factor
// of 0.
Status BuildRegionGeometry(const UhdFeatureGeometry& geometry, int k, Region& region) {
    region.source = ReadFeature(geometry.source, k);
    region.neutral = ReadFeature(geometry.neutral, k);
    region.edited = ReadFeature(geometry.edited, k);
    const Feature& source = region.source;
    if (!source.measured) return InvalidGeometry();

    // Unreliable features are sized by their box rather than by their corners.
    double scale = source.width;
    const double r = source.reliability;
    if (r < 1.0) {
        const cv::Rect box = cv::boundingRect(source.outline);
        // With a width of 10, a reliability of 0.5 and a box of 30 x 12, the extent is 30 and the
        // scale 5 + 15 = 20. The minimum of 4 keeps the scale above 0 when the corners coincide,
        // since CompatibilityFactor divides by it.
        const double extent = std::max(
            {4.0, static_cast<double>(source.width), static_cast<double>(box.width), static_cast<double>(box.height)});
        scale = r * source.width + (1.0 - r) * extent;
    }

    const double neutralFactor = CompatibilityFactor(region.neutral, source, scale);
    const double editedFactor = CompatibilityFactor(region.edited, source, scale);
    const float held = geometry.sourceReliability[static_cast<size_t>(k)];
    // A held value of 0 or more replaces the measured reliability, capped at 1, and a held 0
    // really means 0. A negative one selects the measured value. The scale above still uses the
    // measured reliability.
    const double effective =
        held >= 0.0f ? std::min(1.0, static_cast<double>(held)) : static_cast<double>(source.reliability);

    // An unusable source gives weight 0 even when a positive reliability is held for it.
    region.weight = source.usable ? static_cast<float>(effective * neutralFactor * editedFactor) : 0.0f;
    region.weighted = region.weight > 0.0f;
    region.gate = source.gate;
    // A gate set by the source's own shape takes precedence; Compatibility is reported only when
    // the source had none and one of the other two features lowered the weight.
    if (region.gate == UhdShapeGate::None && std::min(neutralFactor, editedFactor) < 1.0) {
        region.gate = UhdShapeGate::Compatibility;
    }

    cv::Mat mask = Mask(source.outline);
    // The outlines of compatible features are merged in, so the mask covers the feature before and
    // after it moved. One with a factor of 0 stays out, because a misplaced outline would stretch
    // the mask over unrelated skin.
    if (neutralFactor > 0.0) cv::max(mask, Mask(region.neutral.outline), mask);
    if (editedFactor > 0.0) cv::max(mask, Mask(region.edited.outline), mask);

    // Less trusted regions reach further around the feature.
    const double reach =
        region.weight < 1.0f || std::isnan(region.weight) ? 0.35 - 0.27 * static_cast<double>(region.weight) : 0.08;
    // With a scale of 60, weight 0 gives 21 pixels, weight 0.5 gives 0.215 x 60 = 12.9, rounded to
    // 13, and weight 1 gives 4.8, rounded to 5. The radius is held within 3 to 32, and a scale
    // that is not finite takes 32, as it cannot be rounded.
    const double scaled = scale * reach;
    const int radius = std::isfinite(scaled) ? static_cast<int>(std::clamp<long>(std::lround(scaled), 3, 32)) : 32;
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1),
                                                      cv::Point(radius, radius));
    // A binary mask dilated by an element of this radius stays 0 farther than the radius from its
    // set pixels, so only their box grown by the radius is dilated; a maximum is exact, so the
    // result is the whole-plane dilation.
    region.mask = cv::Mat(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
    const cv::Rect set = cv::boundingRect(mask);
    if (!set.empty()) {
        const cv::Rect around =
            cv::Rect(set.x - radius, set.y - radius, set.width + 2 * radius, set.height + 2 * radius) &
            cv::Rect(0, 0, kGrid, kGrid);
        cv::Mat dilated;
        BandedDilate(mask(around).clone(), dilated, element, cv::BORDER_CONSTANT);
        // The target view already has the right size and type, so copyTo writes into region.mask
        // rather than allocating a new matrix.
        dilated.copyTo(region.mask(around));
    }
    return Status::Success();
}

}  // namespace

// On failure the caller receives the three features but no new mask, weight or gate, and nothing
// is cached. Strength, envelope and `active` are never touched here, so a reused region keeps its
// old ones unless the caller resets it.
Status RegionGeometry(const UhdFeatureGeometry& geometry, int k, Region& region) {
    std::vector<uint64_t> key = RegionGeometryCache::Key(geometry, k);
    // Built into a region of its own: the caller's mask may be a cached one, which the dilation
    // would otherwise overwrite in place.
    Region built;
    if (!RegionGeometries().Find(key, built)) {
        Status status = BuildRegionGeometry(geometry, k, built);
        if (!status.ok()) {
            region.source = std::move(built.source);
            region.neutral = std::move(built.neutral);
            region.edited = std::move(built.edited);
            return status;
        }
        // Storing copies the region, so the moves below empty only this local one. The mask's
        // pixels are shared by both copies.
        RegionGeometries().Store(std::move(key), built);
    }
    region.source = std::move(built.source);
    region.neutral = std::move(built.neutral);
    region.edited = std::move(built.edited);
    region.mask = built.mask;
    region.weighted = built.weighted;
    region.weight = built.weight;
    region.gate = built.gate;
    return Status::Success();
}

void ClearRegionGeometryCache() { RegionGeometries().Clear(); }

namespace {

// The outward feather of region k's mask, shared by every reader of the same geometry.
cv::Mat RegionFeather(const UhdFeatureGeometry& geometry, int k, const cv::Mat& mask) {
    return RegionGeometries().Feather(RegionGeometryCache::Key(geometry, k), mask);
}

}  // namespace

// Each region gets its geometry first, then a strength from the largest colour change under its
// mask, and last an envelope, which is its feather times that strength. When the loop stops early
// at region k, the envelopes of the regions before k are still built, and later regions keep what
// the caller passed in.
Status Regions(const UhdFeatureGeometry& geometry, const cv::Mat& first, const cv::Mat& second, RegionSet& regions,
               const CancelCallback& cancel) {
    const auto valid = [](const cv::Mat& image) {
        return image.rows == kGrid && image.cols == kGrid && image.type() == CV_32FC3 &&
               uhd_source::FiniteMatrix(image);
    };
    if (!valid(first) || !valid(second)) return InvalidGeometry();

    cv::Mat difference;
    cv::absdiff(first, second, difference);
    cv::Mat change(kGrid, kGrid, CV_32FC1);
    ForRowBands(kGrid, 2, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec3f* d = difference.ptr<cv::Vec3f>(y);
            float* c = change.ptr<float>(y);
            for (int x = 0; x < kGrid; ++x) c[x] = std::max({d[x][0], d[x][1], d[x][2]});
        }
    });

    // The envelopes of the regions read so far. Their feathers are independent distance
    // transforms, built side by side.
    const auto envelopes = [&](int count) {
        // An exception is caught inside the loop body so that the other regions in the range still
        // finish. The first one is rethrown on the calling thread after the loop, where the public
        // functions can turn it into a status.
        std::mutex failureMutex;
        std::exception_ptr failure;
        cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
            for (int k = range.start; k < range.end; ++k) {
                Region& region = regions[static_cast<size_t>(k)];
                // An inactive region keeps an empty envelope, so readers must check `active`
                // first.
                if (!region.active) continue;
                try {
                    // The product goes into a matrix of its own, which leaves the shared feather
                    // in the cache unchanged.
                    region.envelope = RegionFeather(geometry, k, region.mask) * region.strength;
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(failureMutex);
                    if (!failure) failure = std::current_exception();
                }
            }
        });
        if (failure) std::rethrow_exception(failure);
    };
    for (int k = 0; k < kFeatureCount; ++k) {
        if (CancelRequested(cancel)) {
            envelopes(k);
            return Cancelled();
        }
        Region& region = regions[static_cast<size_t>(k)];
        // The reset clears strength, envelope and `active` from an earlier use, which
        // RegionGeometry does not write.
        region = Region();
        Status status = RegionGeometry(geometry, k, region);
        if (!status.ok()) {
            envelopes(k);
            return status;
        }
        double largest = 0.0;
        // Only pixels under the region's mask are searched, so a change elsewhere in the face does
        // not activate this feature.
        cv::minMaxLoc(change, nullptr, &largest, nullptr, nullptr, region.mask);
        // A largest change of 0.002 or less leaves the region inactive, 0.006 lies in the middle
        // of the ramp and 0.010 gives full strength.
        region.strength = static_cast<float>(Smoothstep(0.002, 0.010, largest, 0.0));
        region.active = region.strength > 0.0f;
    }
    envelopes(kFeatureCount);
    return Status::Success();
}

}  // namespace feature_geometry

using namespace feature_geometry;

const char* UhdShapeGateName(UhdShapeGate gate) noexcept {
    switch (gate) {
        case UhdShapeGate::Width: return "width";
        case UhdShapeGate::Aspect: return "aspect";
        case UhdShapeGate::InnerLip: return "inner-lip";
        case UhdShapeGate::Compatibility: return "compatibility";
        default: return "none";
    }
}

// A feature that could not be measured does not fail the call: it is reported with reliability 0
// and the Width gate, whatever the cause was.
Status MeasureUhdSourceRegionReliability(std::span<const Point2d> landmarks, std::array<float, 3>& reliability,
                                         std::array<UhdShapeGate, 3>* gates) {
    reliability = {0.0f, 0.0f, 0.0f};
    if (gates) gates->fill(UhdShapeGate::None);
    if (landmarks.size() != static_cast<size_t>(kLandmarkSetSize)) return InvalidGeometry();
    try {
        for (int k = 0; k < kFeatureCount; ++k) {
            const Feature feature = ReadFeature(landmarks, k);
            const size_t i = static_cast<size_t>(k);
            reliability[i] = feature.measured ? feature.reliability : 0.0f;
            if (gates) (*gates)[i] = feature.measured ? feature.gate : UhdShapeGate::Width;
        }
    } catch (const cv::Exception& e) {
        // The loop may have filled some entries before the exception, so all of them are cleared
        // again and a failed call never leaves partial results.
        reliability = {0.0f, 0.0f, 0.0f};
        if (gates) gates->fill(UhdShapeGate::None);
        return CaughtImageFailure(e);
    } catch (const std::bad_alloc&) {
        reliability = {0.0f, 0.0f, 0.0f};
        if (gates) gates->fill(UhdShapeGate::None);
        return Status(StatusCode::Internal, "Measuring UHD source reliability ran out of memory.");
    }
    return Status::Success();
}

Status BuildUhdFeatureEnvelope(const UhdFeatureGeometry& geometry, const cv::Mat& first, const cv::Mat& second,
                               cv::Mat& envelope, const CancelCallback& cancel) {
    try {
        RegionSet regions;
        Status status = Regions(geometry, first, second, regions, cancel);
        if (!status.ok()) return status;
        cv::Mat combined(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
        for (const Region& region : regions) {
            // Taking the maximum keeps overlapping regions from adding up beyond the stronger one.
            // If no region is active the envelope is all zeros and the call still succeeds.
            if (region.active) cv::max(combined, region.envelope, combined);
        }
        if (CancelRequested(cancel)) return Cancelled();
        // The output is replaced only at this point, so after a failure or cancellation the caller
        // still has its earlier envelope.
        envelope = std::move(combined);
        return Status::Success();
    } catch (const cv::Exception& e) {
        return CaughtImageFailure(e);
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::Internal, "Building the UHD feature envelope ran out of memory.");
    }
}

// The map is 1 away from the mouth, drops to 0 over the mouth region and returns to 1 within the
// inner lip contour. It depends on geometry alone, so the images play no part in it.
Status BuildUhdGeneratedDetailLimit(const UhdFeatureGeometry& geometry, cv::Mat& limit) {
    limit.release();
    try {
        Region region;
        Status status = RegionGeometry(geometry, kMouthFeature, region);
        if (!status.ok()) return status;

        cv::Mat interior(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
        const Feature& mouth = region.edited;
        // Without a usable edited mouth the interior stays 0, and the limit then applies to the
        // whole mouth region.
        if (mouth.usable) {
            cv::Rect box = cv::boundingRect(mouth.inner);
            // The ramp below begins 2 pixels outside the contour, so a margin of 3 covers every
            // pixel that can differ from 0 and spares the polygon test for the rest of the grid.
            box = cv::Rect(box.x - 3, box.y - 3, box.width + 6, box.height + 6) & cv::Rect(0, 0, kGrid, kGrid);
            for (int y = box.y; y < box.y + box.height; ++y) {
                float* row = interior.ptr<float>(y);
                for (int x = box.x; x < box.x + box.width; ++x) {
                    const double d = cv::pointPolygonTest(
                        mouth.inner, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true);
                    // The value is 0 from 2 pixels outside the contour and already 1 half a pixel
                    // outside it, so the contour itself lies fully within the interior.
                    row[x] = static_cast<float>(Smoothstep(-2.0, -0.5, d, 0.0));
                }
            }
        }
        const cv::Mat feather = RegionFeather(geometry, kMouthFeature, region.mask);
        cv::Mat result(kGrid, kGrid, CV_32FC1);
        for (int y = 0; y < kGrid; ++y) {
            const float* f = feather.ptr<float>(y);
            const float* in = interior.ptr<float>(y);
            float* out = result.ptr<float>(y);
            // With a feather of 1 the limit equals the interior value, with a feather of 0 it is
            // 1, and a feather of 0.5 over an interior of 0 gives 0.5.
            for (int x = 0; x < kGrid; ++x) out[x] = 1.0f - f[x] * (1.0f - in[x]);
        }
        limit = std::move(result);
        return Status::Success();
    } catch (const cv::Exception& e) {
        limit.release();
        return CaughtImageFailure(e);
    } catch (const std::bad_alloc&) {
        limit.release();
        return Status(StatusCode::Internal, "Building the UHD generated-detail limit ran out of memory.");
    }
}

}  // namespace velmora
