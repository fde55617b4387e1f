/*
 * Checks that blurring and dilating in bands gives the same bits as one OpenCV call over the whole
 * image. Each case makes reproducible input, computes the reference with OpenCV, then runs the
 * banded version into a new matrix, in place and with its last argument set to true. The cases
 * vary size, channel count, kernel, border and thread count, since those decide how rows are split
 * and what a band needs from its neighbours.
 */
#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/BandedFilter.h"
#include "image/BandedGaussianBlur.h"

namespace velmora {
namespace {

// Compares row by row, because a matrix may have padding between rows that must not count.
// Comparing bytes is stricter than comparing floats: 0 and -0 differ here.
bool SameBits(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    const size_t rowBytes = a.cols * a.elemSize();
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
    }
    return true;
}

// The fixed seed repeats the same image on every run. Values from -1 to 2 leave the 0 to 1 range,
// so an unwanted clamp would change the result.
cv::Mat Noise(int rows, int cols, int type, uint64_t seed) {
    cv::Mat image(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, -1.0, 2.0);
    return image;
}

// Restores OpenCV's thread count when a case changes it.
class ThreadCount {
public:
    // The old count is saved in the initialiser, before the body changes it.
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
    // With an empty kernel size OpenCV derives it from sigma. For float images sigma 20 gives 161
    // taps, so each row depends on 80 rows above and below it, more than a thin band holds. A
    // thread count of 0 keeps the current setting.
    const Case cases[] = {
        {"native plate, replicated", 1100, 1100, CV_32FC3, 1.6, cv::BORDER_REPLICATE, 0},
        {"512 field, wide kernel", 512, 512, CV_32FC2, 12.0, cv::BORDER_REPLICATE, 0},
        {"512 map, reflected", 512, 512, CV_32FC1, 1.0, cv::BORDER_REFLECT_101, 0},
        {"kernel taller than a band", 300, 64, CV_32FC1, 20.0, cv::BORDER_REPLICATE, 8},
        {"one thread", 512, 512, CV_32FC3, 1.5, cv::BORDER_REPLICATE, 1},
        {"three threads", 777, 333, CV_32FC3, 2.5, cv::BORDER_REPLICATE, 3},
        {"short plane, one call", 100, 512, CV_32FC1, 3.0, cv::BORDER_REPLICATE, 0},
        {"constant border, narrow", 256, 300, CV_32FC2, 1.5, cv::BORDER_CONSTANT, 0},
        {"constant border, wide kernel", 256, 300, CV_32FC2, 12.0, cv::BORDER_CONSTANT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so the next case starts from the original count.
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

        cv::Mat serial;
        BandedGaussianBlur(source, serial, c.sigma, c.border, true);
        EXPECT_TRUE(SameBits(serial, expected));
    }
}

// A mask with an anti-aliased polygon that runs off the top and left edges, and sparse specks.
cv::Mat Mask(int rows, int cols, int type) {
    cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8UC1);
    const std::vector<cv::Point> polygon{{-20, -10}, {cols * 2 / 3, 5}, {cols - 30, rows / 2}, {cols / 3, rows - 40}};
    cv::fillConvexPoly(mask, polygon, cv::Scalar(255), cv::LINE_AA, 0);
    cv::RNG rng(5);
    // A lone pixel dilates into a full copy of the element, which makes errors in its shape or at
    // a band's edge visible.
    for (int i = 0; i < 40; ++i) mask.at<uint8_t>(rng.uniform(0, rows), rng.uniform(0, cols)) = 200;
    cv::Mat out;
    // 8-bit masks keep 0 to 255; float masks are scaled to 0 to 1, so a speck of 200 becomes about
    // 0.78.
    mask.convertTo(out, type, type == CV_8UC1 ? 1.0 : 1.0 / 255.0);
    return out;
}

TEST(BandedDilate, EqualsTheOneCallDilationBitForBit) {
    struct Case {
        const char* name;
        int rows;
        int cols;
        int type;
        int shape;
        int side;
        int border;
        int threads;
    };
    // A side of 65 reaches 32 rows beyond each band, so rows near a seam need source rows that
    // other bands write.
    const Case cases[] = {
        {"face support: a wide ellipse", 512, 512, CV_8UC1, cv::MORPH_ELLIPSE, 49, cv::BORDER_CONSTANT, 0},
        {"element taller than a band", 300, 200, CV_8UC1, cv::MORPH_ELLIPSE, 65, cv::BORDER_CONSTANT, 8},
        {"float plane, replicated", 512, 512, CV_32FC1, cv::MORPH_ELLIPSE, 9, cv::BORDER_REPLICATE, 0},
        {"rectangle, three threads", 777, 333, CV_8UC1, cv::MORPH_RECT, 7, cv::BORDER_CONSTANT, 3},
        {"one thread", 512, 512, CV_8UC1, cv::MORPH_ELLIPSE, 25, cv::BORDER_CONSTANT, 1},
        {"short plane, one call", 40, 512, CV_8UC1, cv::MORPH_ELLIPSE, 15, cv::BORDER_CONSTANT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ThreadCount threads(c.threads > 0 ? c.threads : cv::getNumThreads());
        const cv::Mat source = Mask(c.rows, c.cols, c.type);
        const cv::Mat element = cv::getStructuringElement(c.shape, cv::Size(c.side, c.side));
        cv::Mat expected;
        // OpenCV's default border value keeps pixels outside the image from raising the maximum
        // when the border is constant.
        cv::dilate(source, expected, element, cv::Point(-1, -1), 1, c.border, cv::morphologyDefaultBorderValue());
        cv::Mat banded;
        BandedDilate(source, banded, element, c.border);
        EXPECT_TRUE(SameBits(banded, expected));

        // In place: the bands must read the source as it was, not rows already dilated.
        cv::Mat inPlace = source.clone();
        BandedDilate(inPlace, inPlace, element, c.border);
        EXPECT_TRUE(SameBits(inPlace, expected));

        cv::Mat serial;
        BandedDilate(source, serial, element, c.border, true);
        EXPECT_TRUE(SameBits(serial, expected));
    }
}

}  // namespace
}  // namespace velmora
