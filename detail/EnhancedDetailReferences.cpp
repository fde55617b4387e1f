/*
 * Chooses which frames supply enhanced detail for a given frame, draws a map of eye and mouth
 * classes from landmarks, and assembles one reference frame by shifting generated material by an
 * offset. The two build entry points clear their output, call an internal builder and turn OpenCV
 * and allocation exceptions into a Status. Each builder validates its inputs first, works in local
 * matrices and moves them out as its last step, so a failed or cancelled call leaves the output
 * empty. A class map made here satisfies the class check of the frame builder, which can shift it
 * along with the colours.
 */
#include "detail/EnhancedDetailReferences.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "detail/DetailRowBlocksInternal.h"
#include "detail/UhdSamplingKernels.h"
#include "detail/DetailCropSamplingInternal.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace {

constexpr int kSide = 512;
constexpr int kLandmarks = 203;
// Lowest coverage that detail is divided by, which caps the amplification at 20 times.
constexpr float kLeastCoverage = 0.05f;

Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Enhanced detail canceled"); }
Status InvalidFrame() { return Status::Error(StatusCode::InvalidArgument, "Invalid enhanced temporal frame"); }
using detail_crop_sampling::OpenCvFailure;

// Fills the polygon with `value`, its vertices in fixed point with 4 fractional bits.
void Fill(cv::Mat& image, const std::vector<cv::Point2f>& points, int value) {
    // The final argument of fillPoly is the same 4-bit shift as the factor 16, so the two must
    // change together; x = 10.5 is stored as 168.
    std::vector<cv::Point> fixed;
    fixed.reserve(points.size());
    for (const cv::Point2f& p : points) fixed.emplace_back(cvRound(p.x * 16.0f), cvRound(p.y * 16.0f));
    const cv::Point* data = fixed.data();
    const int count = static_cast<int>(fixed.size());
    cv::fillPoly(image, &data, &count, 1, cv::Scalar(value), cv::LINE_8, 4);
}

// Opening of a closed 24-point contour whose corners are points 0 and 12, measured across the
// corner axis between the facing points of its two halves; -1 when the contour is implausible.
float Aperture(const std::vector<cv::Point2f>& p) {
    const cv::Rect box = cv::boundingRect(p);
    if (box.width > 250 || box.height > 230) return -1.0f;
    const cv::Point2f d = p[12] - p[0];
    const float g = static_cast<float>(std::hypot(static_cast<double>(d.x), static_cast<double>(d.y)));
    // Written as a negated range so that a NaN length is rejected too; it also keeps the division
    // by g below away from zero.
    if (!(g >= 4.0f && g <= 230.0f)) return -1.0f;
    const cv::Point2f n(-d.y / g, d.x / g);
    float a = 0.0f;
    // Point i faces point 24 - i, and projecting their difference on the unit normal ignores any
    // slide along the axis. With corners (0,0) and (40,0), p[6] = (20,-5) and p[18] = (20,7) give
    // 12, well under the limit of 48.
    for (int i = 1; i <= 11; ++i) a = std::max(a, std::abs((p[i] - p[24 - i]).dot(n)));
    if (a > 1.2f * g) return -1.0f;
    return a;
}

// A non-empty image of the type, each side 64 to 2048, every value finite.
bool Image(const cv::Mat& image, int type) {
    return !image.empty() && image.dims == 2 && image.type() == type && image.rows >= 64 && image.rows <= 2048 &&
           image.cols >= 64 && image.cols <= 2048 && uhd_source::FiniteMatrix(image);
}

// A non-empty 8-bit class map of exactly that size with no value above 4.
bool Classes(const cv::Mat& image, cv::Size size) {
    // The type test has to come before minMaxLoc, which accepts only single-channel input when no
    // mask is involved.
    if (image.empty() || image.dims != 2 || image.type() != CV_8UC1 || image.size() != size) return false;
    double largest = 0.0;
    cv::minMaxLoc(image, nullptr, &largest);
    return largest <= 4.0;
}

// Every value of a finite single-channel image lies within 0..1.
bool UnitRange(const cv::Mat& image) {
    double smallest = 0.0, largest = 0.0;
    cv::minMaxLoc(image, &smallest, &largest);
    return smallest >= 0.0 && largest <= 1.0;
}

// Bilinear read of a three-channel float image, the position limited to the image.
cv::Vec3f Sample(const cv::Mat& image, float x, float y) { return uhd_reprojection::Bilinear<3>(image, x, y); }

// True outside 0..511 on either axis; the negated form makes NaN count as outside.
bool OffGrid(float qx, float qy) {
    return !(qx >= 0.0f && qx <= static_cast<float>(kSide - 1) && qy >= 0.0f && qy <= static_cast<float>(kSide - 1));
}

// Reads landmarks 0 to 107 of the required 203; the rest are neither used nor checked. Classes are
// 0 background, 1 outer lip area, 2 inner lip opening, 3 first eye and 4 second eye.
Status BuildClasses(std::span<const Point2d> landmarks, cv::Mat& classes, const CancelCallback& cancel) {
    if (CancelRequested(cancel)) return Cancelled();
    if (landmarks.size() != static_cast<size_t>(kLandmarks)) return InvalidFrame();
    cv::Mat map = cv::Mat::zeros(kSide, kSide, CV_8UC1);
    auto contour = [&](int first, int last, std::vector<cv::Point2f>& points) {
        points.clear();
        for (int i = first; i <= last; ++i) {
            const cv::Point2f p(static_cast<float>(landmarks[i].x), static_cast<float>(landmarks[i].y));
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
            points.push_back(p);
        }
        return true;
    };
    std::vector<cv::Point2f> firstEye, secondEye, outerLip, innerLip;
    if (!contour(0, 23, firstEye) || !contour(24, 47, secondEye) || !contour(48, 83, outerLip) ||
        !contour(84, 107, innerLip)) {
        return InvalidFrame();
    }

    // The outer lip has 36 points, so point 18 lies half way round from point 0 and the two serve
    // as mouth corners.
    const cv::Point2f corners = outerLip[18] - outerLip[0];
    const double width = std::hypot(static_cast<double>(corners.x), static_cast<double>(corners.y));
    if (!(width >= 4.0 && width <= 230.0)) return InvalidFrame();
    const cv::Rect box = cv::boundingRect(outerLip);
    if (box.width > 250 || box.height > 230) return InvalidFrame();
    for (const cv::Point2f& p : innerLip) {
        // The signed distance is negative outside the polygon, so an inner lip point may stray up
        // to 3 pixels beyond the outer lip before the landmarks are refused.
        if (cv::pointPolygonTest(outerLip, p, true) < -3.0) return InvalidFrame();
    }
    // Must be drawn before the openings, since the inner lip overwrites part of this area with
    // class 2.
    Fill(map, outerLip, 1);

    const std::pair<const std::vector<cv::Point2f>*, int> openings[] = {
        {&innerLip, 2}, {&firstEye, 3}, {&secondEye, 4}};
    for (const auto& [points, value] : openings) {
        const float a = Aperture(*points);
        if (a < 0.0f) return InvalidFrame();
        // An opening of at most 1 pixel counts as closed and keeps what lies beneath: class 1 for
        // the mouth, normally 0 for an eye. An implausible contour fails the whole map instead.
        if (a > 1.0f) Fill(map, *points, value);
    }
    if (CancelRequested(cancel)) return Cancelled();
    classes = std::move(map);
    return Status::Success();
}

Status BuildFrame(const cv::Mat& S, const cv::Mat& G, const cv::Mat& C, std::span<const float> D, int n, Point2d o,
                  EnhancedDetailFrame& frame, const CancelCallback& cancel, const cv::Mat& K) {
    if (CancelRequested(cancel)) return Cancelled();
    const cv::Size grid(kSide, kSide);
    // Order matters here: UnitRange relies on the coverage already being known as single-channel
    // and finite. Empty detail and an empty class map are both valid and mean that there is none.
    if (!Image(S, CV_32FC3) || G.size() != grid || C.size() != grid || G.type() != CV_32FC3 || C.type() != CV_32FC1 ||
        !uhd_source::FiniteMatrix(G) || !uhd_source::FiniteMatrix(C) || n < 512 || n > 2048 ||
        (!K.empty() && !Classes(K, grid)) ||
        (!D.empty() && D.size() != static_cast<size_t>(n) * static_cast<size_t>(n) * 3) || !std::isfinite(o.x) ||
        !std::isfinite(o.y) || !UnitRange(C) ||
        !std::all_of(D.begin(), D.end(), [](float v) { return std::isfinite(v); })) {
        return InvalidFrame();
    }

    EnhancedDetailFrame F;
    // Cloned so that the frame owns its pixels and later writes to the caller's matrices cannot
    // reach it.
    F.source = S.clone();
    F.native = cv::Mat::zeros(n, n, CV_32FC3);
    F.nativeCoverage = cv::Mat::zeros(n, n, CV_32FC1);
    F.aligned = cv::Mat::zeros(kSide, kSide, CV_32FC3);
    if (!K.empty()) F.alignedClasses = cv::Mat::zeros(kSide, kSide, CV_8UC1);
    F.generated = G.clone();
    F.offset = o;
    const float ox = static_cast<float>(o.x);
    const float oy = static_cast<float>(o.y);

    bool completed = DetailRowBlocks(kSide, kSide, cancel, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            cv::Vec3f* alignedRow = F.aligned.ptr<cv::Vec3f>(y);
            uchar* classRow = K.empty() ? nullptr : F.alignedClasses.ptr<uchar>(y);
            for (int x = 0; x < kSide; ++x) {
                // Content moves by +offset, so the read position is the target minus the offset.
                // With an x offset of 3, column 10 reads column 7, and columns 0 to 2 stay zero.
                const float qx = static_cast<float>(x) - ox;
                const float qy = static_cast<float>(y) - oy;
                if (OffGrid(qx, qy)) continue;
                alignedRow[x] = Sample(G, qx, qy);
                if (classRow != nullptr) {
                    // Classes are labels, so the nearest one is taken; blending 1 and 3 would
                    // invent class 2.
                    const int column = std::clamp(cvRound(qx), 0, kSide - 1);
                    const int row = std::clamp(cvRound(qy), 0, kSide - 1);
                    classRow[x] = K.at<uchar>(row, column);
                }
            }
        }
    });
    if (!completed) return Cancelled();

    const float s = static_cast<float>(n) * (1.0f / 512.0f);
    completed = DetailRowBlocks(n, n, cancel, [&](int begin, int end) {
        for (int Y = begin; Y < end; ++Y) {
            cv::Vec3f* nativeRow = F.native.ptr<cv::Vec3f>(Y);
            float* coverageRow = F.nativeCoverage.ptr<float>(Y);
            for (int X = 0; X < n; ++X) {
                // Native pixels are brought to 512-grid units before the offset, which is in those
                // units, is removed. For n = 1024, s is 2 and X = 301 reads x = 150.5 when the
                // offset is 0.
                const float qx = static_cast<float>(X) / s - ox;
                const float qy = static_cast<float>(Y) / s - oy;
                if (OffGrid(qx, qy)) continue;
                float c = uhd_reprojection::Bilinear<1>(C, qx, qy)[0];
                cv::Vec3f v = Sample(G, qx, qy);
                if (c >= kLeastCoverage) {
                    if (!D.empty()) {
                        const size_t at =
                            (static_cast<size_t>(Y) * static_cast<size_t>(n) + static_cast<size_t>(X)) * 3;
                        // Detail is divided by the coverage before being added: 0.1 at coverage
                        // 0.5 adds 0.2.
                        for (int k = 0; k < 3; ++k) v[k] += D[at + k] / c;
                    }
                } else {
                    // Too little coverage leaves the plain generated colour and records exactly 0,
                    // so a stored coverage is either 0 or at least 0.05.
                    c = 0.0f;
                }
                nativeRow[X] = v;
                coverageRow[X] = c;
            }
        }
    });
    // Row blocks ask for cancellation only before they start, so one more check catches a request
    // made during the last block.
    if (!completed || CancelRequested(cancel)) return Cancelled();
    frame = std::move(F);
    return Status::Success();
}

}  // namespace

std::vector<EnhancedDetailReference> SelectEnhancedDetailReferences(int64_t frame, int mode) {
    if (mode != 1 && mode != 2) return {};
    const int64_t p = mode == 2 ? 4 : 2;
    // The second modulo keeps h in 0..p-1 for negative frames: with p = 4, frame -1 gives -1, then
    // 3.
    const int64_t h = ((frame % p) + p) % p;
    if (h == 0) return {{0, 1.0f}};
    const float share = static_cast<float>(h) / static_cast<float>(p);
    // Offsets lead to the multiples of p on either side, weighted linearly so that the nearer
    // counts more and the sum is 1. Frame 7 in mode 2 has h = 3: offset -3 (frame 4) gets 0.25 and
    // offset 1 (frame 8) gets 0.75.
    return {{static_cast<int32_t>(-h), 1.0f - share}, {static_cast<int32_t>(p - h), share}};
}

Status BuildEnhancedDetailFeatureClasses(std::span<const Point2d> landmarks, cv::Mat& classes,
                                         const CancelCallback& cancel) {
    classes.release();
    try {
        return BuildClasses(landmarks, classes, cancel);
    } catch (const cv::Exception& error) {
        classes.release();
        return OpenCvFailure(error);
    } catch (const std::bad_alloc&) {
        classes.release();
        return Status::Error(StatusCode::Internal, "Feature class allocation failed");
    }
}

Status BuildEnhancedDetailFrame(const cv::Mat& source, const cv::Mat& generated, const cv::Mat& coverage,
                                std::span<const float> detail, int nativeSide, Point2d offset,
                                EnhancedDetailFrame& frame, const CancelCallback& cancel, const cv::Mat& classMap) {
    // The reset happens before the inputs are read, so none of them may be a matrix held in
    // `frame` itself.
    frame = EnhancedDetailFrame{};
    try {
        return BuildFrame(source, generated, coverage, detail, nativeSide, offset, frame, cancel, classMap);
    } catch (const cv::Exception& error) {
        frame = EnhancedDetailFrame{};
        return OpenCvFailure(error);
    } catch (const std::bad_alloc&) {
        frame = EnhancedDetailFrame{};
        return Status::Error(StatusCode::Internal, "Enhanced frame allocation failed");
    }
}

}  // namespace velmora
