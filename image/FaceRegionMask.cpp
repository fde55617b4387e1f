/*
 * Turns 203 face landmarks into a soft 512 x 512 matte in crop pixels that tells how far each
 * pixel may be edited, and warps that matte into a target image. Landmarks are brought into the
 * crop and scored for plausibility, region shapes are drawn from them, and the chosen shapes are
 * merged, expanded, cut back by the protected ones and feathered. A low score fades the result
 * toward the paste-back mask. Shapes are 8-bit masks of 0 and 255 until the float matte is made.
 */
#include "image/FaceRegionMask.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "image/CropTransform.h"
#include "image/DecodedFaceWarpInternal.h"

namespace velmora {
namespace {

constexpr int kSide = 512;
// The index ranges used below depend on this layout: 0-23 and 24-47 the eyes, 48-107 the mouth,
// 108-144 the face contour, 145-164 and 165-184 the brows, 185-196 and 199-202 the nose. Points
// 197 and 198 are range-checked but shape nothing.
constexpr int kPoints = 203;

enum Region { kFace = 0, kEyeLeft, kEyeRight, kBrows, kNose, kMouth, kCheeks, kJaw, kForehead, kRegionCount };

using Points = std::array<cv::Point2f, kPoints>;
using Regions = std::array<cv::Mat, kRegionCount>;

struct MaskGeometry {
    Points points;
    double width = 0.0;
    float validity = 0.0f;
};

double Smooth(double a, double b, double x) {
    const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

cv::Mat Empty() { return cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(0)); }

bool InCropRange(double v) { return std::isfinite(v) && v >= -512.0 && v <= 1024.0; }

cv::Point2f Mean(const Points& p, int first, int last) {
    cv::Point2f sum(0.0f, 0.0f);
    for (int i = first; i <= last; ++i) sum += p[static_cast<size_t>(i)];
    return sum * (1.0f / static_cast<float>(last - first + 1));
}

std::vector<cv::Point2f> Range(const Points& p, int first, int last) {
    return std::vector<cv::Point2f>(p.begin() + first, p.begin() + last + 1);
}

double FaceWidth(const Points& p) { return cv::boundingRect(Range(p, 108, 144)).width; }

// False means the landmarks cannot be used at all: wrong count, a non-finite value, or a point
// more than 512 pixels outside the crop. Odd proportions return true with a validity near or at 0,
// and the caller decides what follows.
bool ReadMaskGeometry(std::span<const Point2d> landmarks, const CropTransform& crop, MaskGeometry& geometry) {
    geometry = MaskGeometry{};
    if (landmarks.size() != static_cast<size_t>(kPoints)) return false;
    for (size_t i = 0; i < landmarks.size(); ++i) {
        const Point2d& p = landmarks[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        const Point2d c = TransformPoint(crop.imageToCrop, p);
        if (!InCropRange(c.x) || !InCropRange(c.y)) return false;
        geometry.points[i] = cv::Point2f(static_cast<float>(c.x), static_cast<float>(c.y));
    }
    const double w = FaceWidth(geometry.points);
    geometry.width = w;
    const cv::Point2f A = Mean(geometry.points, 0, 23);
    const cv::Point2f B = Mean(geometry.points, 24, 47);
    const cv::Point2f M = Mean(geometry.points, 48, 107);
    const double eye = w > 0.0 ? cv::norm(A - B) / w : 0.0;
    const double mouth = w > 0.0 ? cv::norm((A + B) * 0.5f - M) / w : 0.0;
    if (!std::isfinite(eye) || !std::isfinite(mouth)) {
        geometry.validity = 0.0f;
        return true;
    }
    // Product of soft limits on the face width and on the eye and eye-to-mouth distances relative
    // to it; one factor at 0 makes the whole 0. A width of 12, halfway between 10.2 and 13.8,
    // halves the validity.
    geometry.validity = static_cast<float>(Smooth(10.2, 13.8, w) * (1.0 - Smooth(435.2, 588.8, w)) *
                                           Smooth(0.068, 0.092, eye) * (1.0 - Smooth(0.85, 1.15, eye)) *
                                           Smooth(0.068, 0.092, mouth) * (1.0 - Smooth(0.85, 1.15, mouth)));
    return true;
}

cv::Mat Hull(const std::vector<cv::Point2f>& points) {
    cv::Mat mask = Empty();
    if (points.size() < 3) return mask;
    std::vector<cv::Point2f> hull;
    cv::convexHull(points, hull);
    std::vector<cv::Point> fixed;
    fixed.reserve(hull.size());
    // Coordinates go to OpenCV with 4 fractional bits, hence the factor 16 and the shift of 4
    // below: 10.25 becomes 164.
    for (const cv::Point2f& p : hull) fixed.emplace_back(cvRound(16.0 * p.x), cvRound(16.0 * p.y));
    if (hull.size() >= 3 && cv::contourArea(hull) >= 1.0) {
        cv::fillConvexPoly(mask, fixed, cv::Scalar(255), cv::LINE_8, 4);
    } else {
        // A hull that is nearly a line has almost no interior, so its outline is drawn to keep the
        // region from vanishing.
        cv::polylines(mask, fixed, true, cv::Scalar(255), 1, cv::LINE_8, 4);
    }
    return mask;
}

// Distance of every non-zero pixel to the nearest zero pixel, with the image padded by zeros.
cv::Mat PaddedDistance(const cv::Mat& mask) {
    // The added ring gives a shape that touches the crop border an edge there too. The result is
    // 514 x 514, so pixel (x, y) is found at (x + 1, y + 1).
    cv::Mat padded;
    cv::copyMakeBorder(mask, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat distance;
    cv::distanceTransform(padded, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    return distance;
}

// Dilates (r > 0) or erodes (r < 0) a mask by |r| pixels with exact Euclidean distances.
cv::Mat Margin(const cv::Mat& mask, double r) {
    if (r == 0.0) return mask.clone();
    if (cv::countNonZero(mask) == 0) return Empty();
    cv::Mat padded;
    cv::copyMakeBorder(mask, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat inside;
    cv::distanceTransform(padded, inside, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    cv::Mat inverted;
    cv::bitwise_not(padded, inverted);
    cv::Mat outside;
    cv::distanceTransform(inverted, outside, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    const cv::Rect core(1, 1, kSide, kSide);
    // Positive inside the mask, negative outside, never 0. With r = 1.5 the outside pixels at
    // distances 1 and 1.41 join; with r = -1.5 the inside pixels at those distances drop out.
    const cv::Mat signedDistance = inside(core) - outside(core);
    cv::Mat result = Empty();
    for (int y = 0; y < kSide; ++y) {
        const float* s = signedDistance.ptr<float>(y);
        uint8_t* out = result.ptr<uint8_t>(y);
        for (int x = 0; x < kSide; ++x) out[x] = s[x] > -r ? 255 : 0;
    }
    return result;
}

cv::Mat Union(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat r;
    cv::max(a, b, r);
    return r;
}

cv::Mat Intersection(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat r;
    cv::bitwise_and(a, b, r);
    return r;
}

// Sets the pixels (x, y) with keep((x - C) . d) false to 0.
template <typename Keep>
void ClearByAxis(cv::Mat& mask, cv::Point2f C, cv::Point2f d, const Keep& keep) {
    for (int y = 0; y < kSide; ++y) {
        uint8_t* row = mask.ptr<uint8_t>(y);
        for (int x = 0; x < kSide; ++x) {
            const float along = (static_cast<float>(x) - C.x) * d.x + (static_cast<float>(y) - C.y) * d.y;
            if (!keep(along)) row[x] = 0;
        }
    }
}

// Draws the regions from points in crop pixels. w scales the margins and is passed in, so a second
// point set can use the width of the first. There is no result when eye and mouth centres coincide
// or the face hull has under 32 pixels. Without `detailed` only kFace is filled and the other
// entries stay empty Mats.
std::optional<Regions> BuildRegions(const Points& p, double w, bool detailed, bool swapEyes) {
    const cv::Point2f C = (Mean(p, 0, 23) + Mean(p, 24, 47)) * 0.5f;
    const cv::Point2f up = C - Mean(p, 48, 107);
    const float upLength = static_cast<float>(cv::norm(up));
    if (!(upLength > 0.001f)) return std::nullopt;
    const cv::Point2f down = -up * (1.0f / upLength);

    std::vector<cv::Point2f> brows = Range(p, 145, 184);
    std::vector<cv::Point2f> raisedBrows = brows;
    // None of the point ranges used here covers the forehead, so it is approximated by lifting the
    // brows by 0.6 of the mouth-to-eye distance: 60 pixels for a distance of 100.
    for (cv::Point2f& b : raisedBrows) b += up * 0.6f;

    Regions regions;
    std::vector<cv::Point2f> facePoints = Range(p, 108, 144);
    facePoints.insert(facePoints.end(), brows.begin(), brows.end());
    facePoints.insert(facePoints.end(), raisedBrows.begin(), raisedBrows.end());
    regions[kFace] = Hull(facePoints);
    if (cv::countNonZero(regions[kFace]) < 32) return std::nullopt;
    if (!detailed) return regions;

    const cv::Mat& face = regions[kFace];
    cv::Mat left = Margin(Hull(Range(p, 0, 23)), 0.025 * w);
    cv::Mat right = Margin(Hull(Range(p, 24, 47)), 0.025 * w);
    if (swapEyes) std::swap(left, right);
    regions[kEyeLeft] = left;
    regions[kEyeRight] = right;
    regions[kBrows] = Union(Margin(Hull(Range(p, 145, 164)), 0.015 * w), Margin(Hull(Range(p, 165, 184)), 0.015 * w));
    std::vector<cv::Point2f> nose = Range(p, 185, 196);
    const std::vector<cv::Point2f> noseTip = Range(p, 199, 202);
    nose.insert(nose.end(), noseTip.begin(), noseTip.end());
    regions[kNose] = Margin(Hull(nose), 0.025 * w);
    regions[kMouth] = Margin(Hull(Range(p, 48, 107)), 0.025 * w);

    cv::Mat jaw = Empty();
    std::vector<cv::Point> contour;
    for (int i = 108; i <= 144; ++i)
        contour.emplace_back(cvRound(p[static_cast<size_t>(i)].x), cvRound(p[static_cast<size_t>(i)].y));
    cv::polylines(jaw, contour, false, cv::Scalar(255), std::max(1, static_cast<int>(std::lround(0.12 * w))),
                  cv::LINE_8);
    // Whatever lies far enough below the eyes counts as jaw too: with 90 pixels from eyes to mouth
    // and w = 200, that is from 105 pixels down along the face axis.
    const float chinLine = upLength + static_cast<float>(0.075 * w);
    for (int y = 0; y < kSide; ++y) {
        uint8_t* row = jaw.ptr<uint8_t>(y);
        for (int x = 0; x < kSide; ++x) {
            const float along = (static_cast<float>(x) - C.x) * down.x + (static_cast<float>(y) - C.y) * down.y;
            if (along >= chinLine) row[x] = 255;
        }
    }
    regions[kJaw] = jaw;
    std::vector<cv::Point2f> forehead = brows;
    forehead.insert(forehead.end(), raisedBrows.begin(), raisedBrows.end());
    regions[kForehead] = Hull(forehead);

    cv::Mat covered = Empty();
    for (Region r : {kEyeLeft, kEyeRight, kBrows, kNose, kMouth, kJaw, kForehead}) {
        // Clipping to the face comes first, so that `covered` holds just face pixels. These
        // regions may overlap one another; the cheeks are cut from what none of them covers.
        regions[r] = Intersection(regions[r], face);
        covered = Union(covered, regions[r]);
    }
    cv::Mat cheeks = face.clone();
    cheeks.setTo(0, covered);
    const float eyeLine = static_cast<float>(0.01 * w);
    ClearByAxis(cheeks, C, down, [&](float along) { return !(along < eyeLine); });
    regions[kCheeks] = cheeks;
    return regions;
}

// Takes points that are already in crop pixels, unlike ReadMaskGeometry. An empty span gives
// false, which simply switches the optional point set off.
bool CropPoints(std::span<const Point2d> points, Points& out) {
    out = Points{};
    if (points.size() != static_cast<size_t>(kPoints)) return false;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!InCropRange(points[i].x) || !InCropRange(points[i].y)) return false;
        out[i] = cv::Point2f(static_cast<float>(points[i].x), static_cast<float>(points[i].y));
    }
    return true;
}

bool ScreenEyesSwapped(const Points& p) {
    double left = 0.0, right = 0.0;
    for (int i = 0; i < 24; ++i) left += p[static_cast<size_t>(i)].x;
    for (int i = 24; i < 48; ++i) right += p[static_cast<size_t>(i)].x;
    return left / 24.0 > right / 24.0;
}

int32_t RegionChoice(const FaceRegionMaskSettings& s, int region) {
    switch (region) {
        case kEyeLeft: return s.eyeLeft;
        case kEyeRight: return s.eyeRight;
        case kBrows: return s.brows;
        case kNose: return s.nose;
        case kMouth: return s.mouth;
        case kCheeks: return s.cheeks;
        case kJaw: return s.jaw;
        default: return s.forehead;
    }
}

}  // namespace

bool operator==(const FaceRegionMaskSettings& a, const FaceRegionMaskSettings& b) noexcept {
    return a.mode == b.mode && a.expand == b.expand && a.feather == b.feather && a.eyeLeft == b.eyeLeft &&
           a.eyeRight == b.eyeRight && a.brows == b.brows && a.nose == b.nose && a.mouth == b.mouth &&
           a.cheeks == b.cheeks && a.jaw == b.jaw && a.forehead == b.forehead && a.output == b.output;
}

bool ValidFaceRegionMaskSettings(const FaceRegionMaskSettings& s) noexcept {
    // The cast turns a negative value into a huge one, so one comparison checks both ends: -1
    // becomes 4294967295.
    auto upTo = [](int32_t value, uint32_t limit) { return static_cast<uint32_t>(value) <= limit; };
    if (!upTo(s.mode, 2) || !upTo(s.output, 1)) return false;
    if (!std::isfinite(s.expand) || std::fabs(s.expand) > 50.0) return false;
    if (!std::isfinite(s.feather) || s.feather < 0.0 || s.feather > 25.0) return false;
    for (int32_t region : {s.eyeLeft, s.eyeRight, s.brows, s.nose, s.mouth, s.cheeks, s.jaw, s.forehead}) {
        if (!upTo(region, 2)) return false;
    }
    return true;
}

// Goes through the same first steps as the mask, so landmarks that cannot give a face shape score
// 0 here as well. The catch-all is needed because an exception leaving a noexcept function ends
// the program.
float MeasureFaceRegionMaskValidity(std::span<const Point2d> landmarks, const CropTransform& crop) noexcept {
    try {
        MaskGeometry geometry;
        if (!ReadMaskGeometry(landmarks, crop, geometry)) return 0.0f;
        if (!BuildRegions(geometry.points, geometry.width, false, false)) return 0.0f;
        return geometry.validity;
    } catch (...) {
        return 0.0f;
    }
}

// Unusable landmarks are not an error: the planes stay 0, nothing is edited and the status is
// Success. Mode 0 also succeeds, but returns before the planes are allocated.
Status BuildFaceRegionMask(const FaceRegionMaskSettings& settings, std::span<const Point2d> landmarks,
                           const CropTransform& crop, FaceRegionMask& mask, std::span<const Point2d> generatedLandmarks,
                           const FaceRegionMaskTemporal* temporal) {
    mask = FaceRegionMask{};
    if (!ValidFaceRegionMaskSettings(settings)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid face mask settings.");
    }
    if (settings.mode == 0) return Status::Success();
    try {
        mask.matte = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0));
        mask.support = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0));

        MaskGeometry geometry;
        if (!ReadMaskGeometry(landmarks, crop, geometry)) return Status::Success();
        double leftSum = 0.0, rightSum = 0.0;
        for (int i = 0; i < 24; ++i) leftSum += landmarks[static_cast<size_t>(i)].x;
        for (int i = 24; i < 48; ++i) rightSum += landmarks[static_cast<size_t>(i)].x;
        // Taken from the source landmarks and used for the generated points as well, so the same
        // point group gets the same eye label in both.
        const bool swapEyes = leftSum > rightSum;
        const bool detailed = settings.mode == 2;
        const double w = geometry.width;
        const std::optional<Regions> regions = BuildRegions(geometry.points, w, detailed, swapEyes);
        if (!regions) return Status::Success();

        // g judges this frame and decides about protection and `reliable`; v only controls the
        // fade to the paste-back mask and can be overridden by a temporal value, where a negative
        // one means none.
        const float g = geometry.validity;
        float v = g;
        if (temporal != nullptr && temporal->validity >= 0.0f) v = std::min(temporal->validity, 1.0f);

        std::optional<Regions> generated;
        Points generatedPoints;
        if (CropPoints(generatedLandmarks, generatedPoints)) {
            generated = BuildRegions(generatedPoints, w, detailed, swapEyes);
        }
        std::optional<Regions> borrowed;
        Points borrowedPoints;
        if (temporal != nullptr && detailed && g < 0.5f && !temporal->protectLandmarks.empty() &&
            CropPoints(temporal->protectLandmarks, borrowedPoints)) {
            borrowed =
                BuildRegions(borrowedPoints, FaceWidth(borrowedPoints), detailed, ScreenEyesSwapped(borrowedPoints));
        }

        cv::Mat edit = Empty();
        cv::Mat protect = Empty();
        bool anyEdit = settings.mode == 1;
        if (settings.mode == 1) {
            edit = (*regions)[kFace].clone();
            if (generated) edit = Union(edit, (*generated)[kFace]);
        } else {
            for (int region = kEyeLeft; region <= kForehead; ++region) {
                const int32_t choice = RegionChoice(settings, region);
                if (choice == 1) {
                    edit = Union(edit, (*regions)[static_cast<size_t>(region)]);
                    if (generated) edit = Union(edit, (*generated)[static_cast<size_t>(region)]);
                    anyEdit = true;
                } else if (choice == 2) {
                    // With a validity under 0.5 this frame's shapes are not used for protection;
                    // borrowed ones stand in if there are any.
                    if (g >= 0.5f) {
                        protect = Union(protect, (*regions)[static_cast<size_t>(region)]);
                    } else if (borrowed) {
                        protect = Union(protect, (*borrowed)[static_cast<size_t>(region)]);
                    }
                }
            }
        }

        // Percent of the face width: 5 at w = 200 grows the edit by 10 pixels, and a negative
        // value shrinks it. Protection is cut out afterwards, so growth cannot reach into it.
        cv::Mat expanded = Margin(edit, settings.expand * w / 100.0);
        expanded.setTo(0, protect);
        expanded.convertTo(mask.matte, CV_32F, 1.0 / 255.0);

        if (settings.feather > 0.0 && cv::countNonZero(expanded) > 0) {
            const cv::Mat distance = PaddedDistance(expanded);
            const float width = static_cast<float>(w * settings.feather / 100.0);
            for (int y = 0; y < kSide; ++y) {
                const uint8_t* e = expanded.ptr<uint8_t>(y);
                const float* d = distance.ptr<float>(y + 1) + 1;
                float* m = mask.matte.ptr<float>(y);
                for (int x = 0; x < kSide; ++x) {
                    if (e[x] == 0) continue;
                    // The outermost pixel has distance 1 and its centre lies half a pixel inside
                    // the edge, hence the 0.5. With w = 200 and feather 5 the ramp is 10 pixels:
                    // distance 5.5 gives 0.5, and from 10.5 on the matte is 1.
                    const float t = std::clamp((d[x] - 0.5f) / width, 0.0f, 1.0f);
                    m[x] = t * t * (3.0f - 2.0f * t);
                }
            }
        }

        // At v = 0.25 a pixel with matte 0 and paste-back 1 ends at 0.75. Without any region to
        // edit the fade is skipped, or the mask would open up where nothing was chosen.
        if (v < 1.0f && anyEdit) {
            const cv::Mat pasteBack(kSide, kSide, CV_32FC1, const_cast<float*>(LivePortraitPasteBackMask512().data()));
            mask.matte = mask.matte * v + pasteBack * (1.0f - v);
        }

        for (int y = 0; y < kSide; ++y) {
            const uint8_t* p = protect.ptr<uint8_t>(y);
            float* m = mask.matte.ptr<float>(y);
            float* s = mask.support.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                // Protection is applied again because the fade may have put weight back on
                // protected pixels.
                s[x] = (m[x] > 0.0f && p[x] == 0) ? 1.0f : 0.0f;
                m[x] *= s[x];
            }
        }
        mask.reliable = g >= 0.5f;
        return Status::Success();
    } catch (const std::exception& error) {
        mask.matte = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0));
        mask.support = cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0));
        mask.reliable = false;
        return Status::Error(StatusCode::Internal, error.what());
    }
}

Status WarpFaceRegionMask(const FaceRegionMask& mask, const cv::Mat& matrix, cv::Size size, cv::Mat& out) {
    out.release();
    auto planeOk = [](const cv::Mat& plane) {
        if (plane.rows != kSide || plane.cols != kSide || plane.type() != CV_32FC1) return false;
        for (int y = 0; y < kSide; ++y) {
            const float* row = plane.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                // Written as a negated range test so that NaN fails too; the small excess over 1
                // leaves room for float rounding.
                if (!(row[x] >= 0.0f && row[x] <= 1.00001f)) return false;
            }
        }
        return true;
    };
    bool valid = planeOk(mask.matte) && planeOk(mask.support) && matrix.rows == 3 && matrix.cols == 3 &&
                 matrix.type() == CV_64FC1 && size.width >= 1 && size.width <= 16384 && size.height >= 1 &&
                 size.height <= 16384;
    if (valid) {
        // Read only after the type and size tests, as at<double> depends on them. A determinant
        // near 0 is refused because the warp has to invert the matrix.
        for (int i = 0; i < 9; ++i) valid = valid && std::isfinite(matrix.at<double>(i / 3, i % 3));
        valid = valid && std::fabs(cv::determinant(matrix)) >= 1e-12;
    }
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid face mask warp.");
    try {
        cv::Mat matte;
        cv::Mat support;
        cv::warpPerspective(mask.matte, matte, matrix, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::warpPerspective(mask.support, support, matrix, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        // Where interpolation meets unsupported or protected pixels the edge stays unedited.
        matte.setTo(0, support < 1.0f);
        out = matte;
        return Status::Success();
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, error.what());
    }
}

}  // namespace velmora
