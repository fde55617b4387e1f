/*
 * Checks a banded Gaussian blur against cv::GaussianBlur and a finiteness check on float matrices.
 * The blur cases fill a source with seeded noise, blur it with both functions and once more in
 * place, and compare the raw bytes under a thread count that is put back after each case. The
 * finiteness cases plant one value in a constant plane, then test the whole plane and a view that
 * stops above that value.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/DetailBandedBlurInternal.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace {

// Compares bytes, not values, so 0.0 and -0.0 differ while two NaNs with the same bits match. It
// goes row by row because a Mat may have padding between rows, which must not count.
bool SameBits(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    const size_t rowBytes = a.cols * a.elemSize();
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
    }
    return true;
}

cv::Mat Noise(int rows, int cols, int type, uint64_t seed) {
    cv::Mat image(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, -1.0, 2.0);
    return image;
}

// Restores OpenCV's thread count when a case changes it.
class ThreadCount {
public:
    // The initializer list reads the old count before the body changes it, so the destructor has
    // the right value to put back.
    explicit ThreadCount(int threads) : saved_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~ThreadCount() { cv::setNumThreads(saved_); }

private:
    int saved_;
};

TEST(BandedGaussianBlur, EqualsTheOneCallBlurBitForBit) {
    struct Case {
        const char* name;
        int rows;
        int cols;
        int type;
        double sigma;
        int border;
        int threads;
    };
    const Case cases[] = {
        {"native plate, replicated", 1100, 1100, CV_32FC3, 1.6, cv::BORDER_REPLICATE, 0},
        {"512 field, wide kernel", 512, 512, CV_32FC2, 12.0, cv::BORDER_REPLICATE, 0},
        {"512 map, reflected", 512, 512, CV_32FC1, 1.0, cv::BORDER_REFLECT_101, 0},
        {"kernel taller than a band", 300, 64, CV_32FC1, 20.0, cv::BORDER_REPLICATE, 8},
        {"one thread", 512, 512, CV_32FC3, 1.5, cv::BORDER_REPLICATE, 1},
        {"three threads", 777, 333, CV_32FC3, 2.5, cv::BORDER_REPLICATE, 3},
        {"short plane, one call", 100, 512, CV_32FC1, 3.0, cv::BORDER_REPLICATE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A table entry of 0 keeps the current thread count.
        const ThreadCount threads(c.threads > 0 ? c.threads : cv::getNumThreads());
        const cv::Mat source = Noise(c.rows, c.cols, c.type, 7);
        cv::Mat expected;
        cv::GaussianBlur(source, expected, cv::Size(0, 0), c.sigma, c.sigma, c.border);
        cv::Mat banded;
        BandedGaussianBlur(source, banded, c.sigma, c.border);
        EXPECT_TRUE(SameBits(banded, expected));

        // In place: the bands must read the source as it was, not rows already blurred.
        cv::Mat inPlace = source.clone();
        BandedGaussianBlur(inPlace, inPlace, c.sigma, c.border);
        EXPECT_TRUE(SameBits(inPlace, expected));
    }
}

TEST(FiniteMatrix, FindsOneBadValueAnywhereInALargePlane) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int row;
        int col;
        float value;
        bool finite;
    };
    const Case cases[] = {
        {"all finite", 0, 0, 0.25f, true},
        {"large but finite", 1023, 1023, 1e30f, true},
        {"nan in the first row", 0, 5, nan, false},
        {"infinity in the last row", 1023, 1023, inf, false},
        {"negative infinity in the middle", 517, 300, -inf, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat plane(1024, 1024, CV_32FC3, cv::Scalar::all(0.5f));
        plane.at<cv::Vec3f>(c.row, c.col)[2] = c.value;
        EXPECT_EQ(uhd_source::FiniteMatrix(plane), c.finite);
        // A view that leaves the bad value out is finite.
        if (!c.finite && c.row > 0) {
            EXPECT_TRUE(uhd_source::FiniteMatrix(plane.rowRange(0, c.row)));
        }
    }
    // An empty matrix has no bad value and counts as finite.
    EXPECT_TRUE(uhd_source::FiniteMatrix(cv::Mat()));
    cv::Mat small(8, 8, CV_32FC1, cv::Scalar(1.0f));
    small.at<float>(7, 7) = nan;
    EXPECT_FALSE(uhd_source::FiniteMatrix(small));
}

}  // namespace
}  // namespace velmora
