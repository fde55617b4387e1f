/*
 * Blends two float images band by band: Gaussian pyramids of both images and of the weight are
 * built to a depth the image size allows, the coarsest level is mixed directly, and each finer
 * Laplacian band is then mixed, gained and added on the way back up. The helpers work on one band
 * at a time and share no state. Inputs are checked in full before the first pyramid step, and the
 * caller's images are only read.
 */
#include "detail/MultibandDetailBlendInternal.h"
#include "detail/UhdDetailSourceInternal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

constexpr const char* kInvalidMessage = "Invalid multiband detail blend.";
constexpr const char* kCancelledMessage = "Multiband blend cancelled.";
constexpr const char* kOutOfMemoryMessage = "Multiband blend ran out of memory.";
constexpr int kMaxLevels = 6;

Status Invalid(const char* message) { return Status(StatusCode::InvalidArgument, message); }

// Depth the image can carry: level l needs a smaller side of at least 2^(l + 1).
int EffectiveDepth(int levels, int rows, int cols) {
    if (levels == 1) return 1;
    const int side = std::min(rows, cols);
    // A smaller side of 100 with 6 levels requested fails 128, passes 64 at l = 5 and returns 5. A
    // side too small for every test still gets one level.
    for (int l = levels; l >= 2; --l) {
        if (side >= (1 << (l + 1))) return l;
    }
    return 1;
}

cv::Mat ClampedUnit(const cv::Mat& weight) {
    cv::Mat clamped;
    cv::max(weight, 0.0, clamped);
    cv::min(clamped, 1.0, clamped);
    return clamped;
}

// The map itself for one channel, otherwise `channels` copies of it interleaved.
cv::Mat Replicated(const cv::Mat& map, int channels) {
    // The one-channel result is a header on the same pixels, so callers treat it as read-only.
    if (channels == 1) return map;
    std::vector<cv::Mat> copies(static_cast<std::size_t>(channels), map);
    cv::Mat merged;
    cv::merge(copies, merged);
    return merged;
}

// 7 x 7 box mean (reflect-101 border) of x * y summed over the channels.
cv::Mat LocalEnergy(const cv::Mat& x, const cv::Mat& y) {
    cv::Mat product = x.mul(y);
    cv::Mat summed;
    if (product.channels() == 1) {
        summed = product;
    } else {
        cv::transform(product, summed, cv::Mat(1, product.channels(), CV_32F, cv::Scalar(1.0)));
    }
    cv::Mat energy;
    cv::boxFilter(summed, energy, CV_32F, cv::Size(7, 7), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    return energy;
}

// a * w + b * (1 - w) with the single-channel weight applied to every channel.
cv::Mat WeightedSum(const cv::Mat& a, const cv::Mat& b, const cv::Mat& w) {
    const cv::Mat wn = Replicated(w, a.channels());
    cv::Mat inverse;
    // Scalar::all is needed here: a plain Scalar(1.0) would leave the channels after the first at
    // 0 - w.
    cv::subtract(cv::Scalar::all(1.0), wn, inverse);
    cv::Mat left = a.mul(wn);
    cv::Mat right = b.mul(inverse);
    return left + right;
}

// Per-pixel gain that brings a blended band's local energy back towards the weighted energy of its
// two source bands, at most doubling its amplitude.
cv::Mat BandGain(const cv::Mat& ea, const cv::Mat& eb, const cv::Mat& e, const cv::Mat& w) {
    cv::Mat gain(e.size(), CV_32FC1);
    for (int r = 0; r < e.rows; ++r) {
        const float* pa = ea.ptr<float>(r);
        const float* pb = eb.ptr<float>(r);
        const float* pe = e.ptr<float>(r);
        const float* pw = w.ptr<float>(r);
        float* out = gain.ptr<float>(r);
        for (int c = 0; c < e.cols; ++c) {
            float g = 1.0f;
            // Two unrelated bands of energy 1 at w = 0.5 blend to energy 0.5 while the target is
            // 1, so the gain is sqrt(2), about 1.41. The gain stays at 1 where the blend already
            // has enough energy or is nearly zero, which also avoids dividing by zero.
            if (pe[c] > 1e-12f) {
                const double target = static_cast<double>(pa[c]) * pw[c] + static_cast<double>(pb[c]) * (1.0 - pw[c]);
                if (target > pe[c]) g = static_cast<float>(std::min(std::sqrt(target / pe[c]), 2.0));
            }
            out[c] = g;
        }
    }
    return gain;
}

// Layout is tested first, so the finite scans run only on matching float images.
bool InputsValid(const cv::Mat& a, const cv::Mat& b, const cv::Mat& weight, int levels) {
    if (a.empty() || a.depth() != CV_32F || a.channels() < 1 || a.channels() > 4) return false;
    if (b.size() != a.size() || b.type() != a.type()) return false;
    if (weight.size() != a.size() || weight.type() != CV_32FC1) return false;
    if (levels < 1 || levels > kMaxLevels) return false;
    return uhd_source::FiniteMatrix(a) && uhd_source::FiniteMatrix(b) && uhd_source::FiniteMatrix(weight);
}

}  // namespace

Status BlendDetailLaplacian(const cv::Mat& a, const cv::Mat& b, const cv::Mat& weight, int levels, cv::Mat& output,
                            const CancelCallback& cancel) {
    // Released before the checks, so output must not be the same Mat object as an input: that
    // input would arrive empty and be refused.
    output.release();
    if (!InputsValid(a, b, weight, levels)) return Invalid(kInvalidMessage);
    try {
        const int depth = EffectiveDepth(levels, a.rows, a.cols);
        const int channels = a.channels();
        // Level 0 shares the input pixels; each vector ends with depth + 1 entries, the last being
        // the coarsest.
        std::vector<cv::Mat> pa{a}, pb{b}, pw{weight};
        for (int l = 0; l < depth; ++l) {
            if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kCancelledMessage);
            cv::Mat da, db, dw;
            cv::pyrDown(pa.back(), da, cv::Size(), cv::BORDER_REFLECT_101);
            cv::pyrDown(pb.back(), db, cv::Size(), cv::BORDER_REFLECT_101);
            cv::pyrDown(pw.back(), dw, cv::Size(), cv::BORDER_REFLECT_101);
            pa.push_back(da);
            pb.push_back(db);
            pw.push_back(dw);
        }

        cv::Mat result = WeightedSum(pa[depth], pb[depth], ClampedUnit(pw[depth]));
        for (int k = depth - 1; k >= 0; --k) {
            if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kCancelledMessage);
            const cv::Size size = pa[k].size();
            cv::Mat upA, upB, upR;
            // The size is passed explicitly because pyrDown rounds odd sides up: 5 becomes 3, and
            // a default pyrUp would return 6.
            cv::pyrUp(pa[k + 1], upA, size, cv::BORDER_REFLECT_101);
            cv::pyrUp(pb[k + 1], upB, size, cv::BORDER_REFLECT_101);
            cv::pyrUp(result, upR, size, cv::BORDER_REFLECT_101);
            const cv::Mat la = pa[k] - upA;
            const cv::Mat lb = pb[k] - upB;
            const cv::Mat w = ClampedUnit(pw[k]);
            const cv::Mat band = WeightedSum(la, lb, w);
            const cv::Mat gain = BandGain(LocalEnergy(la, la), LocalEnergy(lb, lb), LocalEnergy(band, band), w);
            result = upR + band.mul(Replicated(gain, channels));
        }
        output = result;
        return Status();
    } catch (const cv::Exception& e) {
        output.release();
        // OpenCV reports its own failed allocations with this code; bad_alloc below covers the
        // standard containers.
        if (e.code == cv::Error::StsNoMem) return Status(StatusCode::Internal, kOutOfMemoryMessage);
        return Status(StatusCode::Internal, std::string("Multiband blend failed: ") + e.what());
    } catch (const std::bad_alloc&) {
        output.release();
        return Status(StatusCode::Internal, kOutOfMemoryMessage);
    }
}

}  // namespace velmora
