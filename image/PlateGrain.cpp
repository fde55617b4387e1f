/*
 * Measures the noise of a float RGB image and synthesises matching grain from hashes. Estimation
 * cuts the area into 16 x 16 blocks, measures them in parallel, keeps the flattest 30% and reduces
 * those to noise levels by brightness, a channel mixing matrix and a grain size. Synthesis takes
 * the matrix and the grain size from that model, while the levels are read separately through
 * PlateNoiseSigma, so the synthesised grain has unit variance and still needs scaling. No state is
 * kept between calls, and the seed and pixel coordinates alone drive the random values.
 */
#include "image/PlateGrain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

constexpr uint64_t kPhi = 0x9e3779b97f4a7c15ULL;
constexpr int kBlock = 16;

// Each xor-shift and each multiplication by an odd constant can be undone, so different inputs
// give different outputs. Zero maps to zero, which is why kPhi is added to inputs such as a
// coordinate or a time that may well be 0.
uint64_t Mix(uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

// Maps the top 53 bits to (0, 1]. The added 0.5 keeps the result at 2^-54 or more, so the
// logarithm taken in the synthesis stays finite.
double Unit(uint64_t z) { return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53; }

struct BlockStatistics {
    float meanLuma = 0.0f;
    // Luma gradient divided by luma noise: low for flat blocks, high where image detail dominates.
    // The blocks are ranked by it.
    float structure = 0.0f;
    float sigma[3] = {};
    // Sums of residual products, not normalised, so that the blocks' sums can be added before the
    // correlations are formed.
    double sumRR = 0.0, sumGG = 0.0, sumBB = 0.0;
    double sumGR = 0.0, sumBR = 0.0, sumBG = 0.0;
    // Correlation of residuals one pixel apart, averaged over both directions and pooled over the
    // channels.
    float lagCorrelation = 0.0f;
    bool valid = false;
};

constexpr double kLumaR = 0.2126;
constexpr double kLumaG = 0.7152;
constexpr double kLumaB = 0.0722;

// Statistics of the 16 x 16 block whose top-left pixel is (x0, y0).
BlockStatistics MeasureBlock(const cv::Mat& image, int x0, int y0) {
    double residual[3][kBlock][kBlock];
    double luma[kBlock][kBlock];
    double mean[3];
    BlockStatistics block;
    for (int c = 0; c < 3; ++c) {
        double sum = 0.0, sumX = 0.0, sumY = 0.0;
        for (int y = 0; y < kBlock; ++y) {
            const float* row = image.ptr<float>(y0 + y) + static_cast<size_t>(x0) * 3;
            for (int x = 0; x < kBlock; ++x) {
                const double v = row[x * 3 + c];
                sum += v;
                sumX += v * (x - 7.5);
                sumY += v * (y - 7.5);
            }
        }
        // Least-squares plane through the centred coordinates. Offsets from 7.5 sum to zero, so
        // mean and slopes can be solved independently; 5440 is 16 rows times 340, the sum of (i -
        // 7.5)^2 for i = 0..15.
        const double m = sum / 256.0;
        const double a = sumX / 5440.0;
        const double d = sumY / 5440.0;
        mean[c] = m;
        double squares = 0.0;
        for (int y = 0; y < kBlock; ++y) {
            const float* row = image.ptr<float>(y0 + y) + static_cast<size_t>(x0) * 3;
            for (int x = 0; x < kBlock; ++x) {
                const double r = row[x * 3 + c] - m - a * (x - 7.5) - d * (y - 7.5);
                residual[c][y][x] = r;
                squares += r * r;
            }
        }
        // The plane uses up three parameters (mean and two slopes), which leaves 256 - 3 = 253
        // degrees of freedom.
        block.sigma[c] = static_cast<float>(std::sqrt(squares / 253.0));
    }
    block.meanLuma = static_cast<float>(kLumaR * mean[0] + kLumaG * mean[1] + kLumaB * mean[2]);

    for (int y = 0; y < kBlock; ++y) {
        const float* row = image.ptr<float>(y0 + y) + static_cast<size_t>(x0) * 3;
        for (int x = 0; x < kBlock; ++x) {
            luma[y][x] = kLumaR * row[x * 3] + kLumaG * row[x * 3 + 1] + kLumaB * row[x * 3 + 2];
        }
    }
    // The 3 x 3 average damps the grain, so the gradient below responds to image structure more
    // than to noise.
    auto box = [&](int x, int y) {
        double sum = 0.0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) sum += luma[y + dy][x + dx];
        return sum / 9.0;
    };
    double gradient = 0.0;
    // The centre stays within 2..13 because the box centres move one pixel further and each box
    // reaches one more, which touches 0..15 exactly. That gives 12 x 12 = 144 positions.
    for (int y = 2; y <= 13; ++y) {
        for (int x = 2; x <= 13; ++x) {
            const double gx = box(x + 1, y) - box(x - 1, y);
            const double gy = box(x, y + 1) - box(x, y - 1);
            gradient += 0.5 * std::hypot(gx, gy);
        }
    }
    gradient /= 144.0;

    double lumaNoise = 0.0;
    for (int y = 0; y < kBlock; ++y) {
        for (int x = 0; x < kBlock; ++x) {
            const double r = residual[0][y][x];
            const double g = residual[1][y][x];
            const double b = residual[2][y][x];
            const double l = kLumaR * r + kLumaG * g + kLumaB * b;
            lumaNoise += l * l;
            block.sumRR += r * r;
            block.sumGG += g * g;
            block.sumBB += b * b;
            block.sumGR += g * r;
            block.sumBR += b * r;
            block.sumBG += b * g;
        }
    }
    lumaNoise = std::sqrt(lumaNoise / 253.0);
    // The floor of 0.0001 prevents a division by zero in a block without noise.
    block.structure = static_cast<float>(gradient / std::max(lumaNoise, 0.0001));

    double lagged = 0.0;
    double energy = 0.0;
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < kBlock; ++y) {
            for (int x = 0; x < kBlock; ++x) {
                const double r = residual[c][y][x];
                energy += r * r;
                if (x + 1 < kBlock) lagged += r * residual[c][y][x + 1];
                if (y + 1 < kBlock) lagged += r * residual[c][y + 1][x];
            }
        }
    }
    // Both directions were summed, hence the 0.5. Each has only 240 neighbour pairs per channel
    // against 256 squares in the energy, and 16/15 makes up for that.
    const double numerator = 0.5 * (16.0 / 15.0) * lagged;
    block.lagCorrelation = energy > 0.0 ? static_cast<float>(numerator / energy) : 0.0f;

    // Blocks near black or white are left out. A NaN mean fails the comparisons and a non-finite
    // sigma fails the sum, so the later sorts see no NaN in structure or sigma.
    block.valid = block.meanLuma > 0.02f && block.meanLuma < 0.98f && std::isfinite(block.structure) &&
                  std::isfinite(block.sigma[0] + block.sigma[1] + block.sigma[2]);
    return block;
}

// Median; the mean of the two middle values for an even count.
double Median(std::vector<float> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (static_cast<double>(values[n / 2 - 1]) + values[n / 2]) / 2.0;
}

// Takes the median block sigma per brightness bin, fills the gaps from measured bins and then caps
// outliers. kept must not be empty.
void FillChannelBins(const std::vector<const BlockStatistics*>& kept, int channel, float bins[8]) {
    bool measured[8] = {};
    for (int b = 0; b < 8; ++b) {
        std::vector<float> values;
        for (const BlockStatistics* block : kept) {
            const int bin = std::min(static_cast<int>(8.0f * block->meanLuma), 7);
            if (bin == b) values.push_back(block->sigma[channel]);
        }
        // Fewer than three blocks are too few for a median that resists one outlier, so such a bin
        // counts as unmeasured.
        if (values.size() >= 3) {
            bins[b] = static_cast<float>(std::min(0.08, Median(std::move(values))));
            measured[b] = true;
        }
    }
    if (std::none_of(measured, measured + 8, [](bool m) { return m; })) {
        std::vector<float> values;
        for (const BlockStatistics* block : kept) values.push_back(block->sigma[channel]);
        const float all = static_cast<float>(std::min(0.08, Median(std::move(values))));
        for (int b = 0; b < 8; ++b) {
            bins[b] = all;
            measured[b] = true;
        }
    }
    float filled[8];
    for (int b = 0; b < 8; ++b) {
        filled[b] = bins[b];
        if (measured[b]) continue;
        int below = -1;
        int above = -1;
        for (int k = b - 1; k >= 0; --k) {
            if (measured[k]) {
                below = k;
                break;
            }
        }
        for (int k = b + 1; k < 8; ++k) {
            if (measured[k]) {
                above = k;
                break;
            }
        }
        // Linear between the nearest measured bins: with 0.01 in bin 2 and 0.04 in bin 5, bin 3
        // gets 0.01 + 1 x 0.03 / 3 = 0.02. Beyond the outermost measured bin its value is
        // repeated.
        if (below >= 0 && above >= 0) {
            filled[b] = bins[below] + (b - below) * (bins[above] - bins[below]) / static_cast<float>(above - below);
        } else {
            filled[b] = bins[below >= 0 ? below : above];
        }
    }
    float sorted[8];
    std::copy(filled, filled + 8, sorted);
    std::sort(sorted, sorted + 8);
    // No bin may exceed three times the third-lowest level, which limits bins where texture was
    // mistaken for noise. With a third-lowest level of 0.01, a bin at 0.05 drops to 0.03.
    const float limit = 3.0f * sorted[2];
    for (int b = 0; b < 8; ++b) bins[b] = std::min(filled[b], limit);
}

}  // namespace

Status EstimatePlateNoise(const cv::Mat& image, const cv::Rect& roi, PlateNoiseModel& model) {
    model = PlateNoiseModel{};
    if (image.empty() || image.type() != CV_32FC3) {
        return Status::Error(StatusCode::InvalidArgument, "Plate noise needs a float RGB image.");
    }
    try {
        cv::Rect area(0, 0, image.cols, image.rows);
        // A rectangle that misses the image leaves an empty area, which ends below as success with
        // an invalid model.
        if (roi.width >= 1 && roi.height >= 1) area &= roi;
        if (area.width < kBlock || area.height < kBlock) return Status::Success();

        // Integer division drops the partial blocks at the right and bottom edges.
        const int columns = area.width / kBlock;
        const int rows = area.height / kBlock;
        std::vector<BlockStatistics> blocks(static_cast<size_t>(columns) * static_cast<size_t>(rows));
        cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
            for (int by = range.start; by < range.end; ++by) {
                for (int bx = 0; bx < columns; ++bx) {
                    blocks[static_cast<size_t>(by) * columns + bx] =
                        MeasureBlock(image, area.x + bx * kBlock, area.y + by * kBlock);
                }
            }
        });

        // These pointers refer into blocks, which must not be resized or destroyed while kept is
        // in use.
        std::vector<const BlockStatistics*> kept;
        for (const BlockStatistics& block : blocks) {
            if (block.valid) kept.push_back(&block);
        }
        // A stable sort keeps blocks of equal structure in raster order, so the selection is the
        // same on every run.
        std::stable_sort(kept.begin(), kept.end(), [](const BlockStatistics* a, const BlockStatistics* b) {
            return a->structure < b->structure;
        });
        // With the minimum of 24 below, at least 80 valid blocks are needed: 0.3 x 80 = 24, while
        // 79 give 23.
        kept.resize(static_cast<size_t>(std::floor(0.3 * static_cast<double>(kept.size()))));
        if (kept.size() < 24) return Status::Success();

        PlateNoiseModel result;
        result.blockCount = static_cast<int32_t>(kept.size());
        for (int c = 0; c < 3; ++c) FillChannelBins(kept, c, result.sigma[c]);

        double sRR = 0, sGG = 0, sBB = 0, sGR = 0, sBR = 0, sBG = 0;
        for (const BlockStatistics* block : kept) {
            sRR += block->sumRR;
            sGG += block->sumGG;
            sBB += block->sumBB;
            sGR += block->sumGR;
            sBR += block->sumBR;
            sBG += block->sumBG;
        }
        if (sRR > 0.0 && sGG > 0.0 && sBB > 0.0) {
            const double rGR = std::clamp(sGR / std::sqrt(sRR * sGG), -0.99, 0.99);
            const double rBR = std::clamp(sBR / std::sqrt(sRR * sBB), -0.99, 0.99);
            const double rBG = std::clamp(sBG / std::sqrt(sGG * sBB), -0.99, 0.99);
            // Cholesky factor of the correlation matrix, in the order R, G, B. Each row has unit
            // length, so mixing keeps unit variance: rGR = 0.6 gives the green row 0.6, 0.8. If
            // the clamped correlations leave no positive remainder, channelMix stays the identity.
            const double p = 1.0 - rGR * rGR;
            if (p > 1e-6) {
                const double q = (rBG - rBR * rGR) / std::sqrt(p);
                const double t = 1.0 - rBR * rBR - q * q;
                if (t > 1e-6) {
                    const float mix[3][3] = {
                        {1.0f, 0.0f, 0.0f},
                        {static_cast<float>(rGR), static_cast<float>(std::sqrt(p)), 0.0f},
                        {static_cast<float>(rBR), static_cast<float>(q), static_cast<float>(std::sqrt(t))}};
                    std::copy(&mix[0][0], &mix[0][0] + 9, &result.channelMix[0][0]);
                }
            }
        }

        std::vector<float> lags;
        for (const BlockStatistics* block : kept) lags.push_back(block->lagCorrelation);
        const double k = Median(std::move(lags));
        // White noise blurred by a Gaussian of sigma s has a one-pixel correlation of exp(-1 / (4
        // s^2)), solved here for s. k = 0.5 gives about 0.60, and the accepted range spans about
        // 0.29 to 1.24. Outside it the size stays 0.
        if (k >= 0.05 && k <= 0.85) result.grainSize = static_cast<float>(std::sqrt(-1.0 / (4.0 * std::log(k))));

        result.valid = true;
        model = result;
        return Status::Success();
    } catch (const std::exception& error) {
        model = PlateNoiseModel{};
        return Status::Error(StatusCode::Internal, std::string("Plate noise estimation failed: ") + error.what());
    }
}

float PlateNoiseSigma(const PlateNoiseModel& model, int channel, float value) noexcept {
    if (!std::isfinite(value) || channel < 0 || channel > 2 || !model.valid) return 0.0f;
    // Bin centres lie at (b + 0.5) / 8, so 0.25 gives t = 1.5, halfway between bins 1 and 2.
    // Negative values are replaced before the cast to int, since a huge one would not fit. Below
    // the first centre and above the last, the end bin's level holds.
    const float t = value < 0.0f ? -0.5f : std::min(value, 1.0f) * 8.0f - 0.5f;
    const float floorT = std::floor(t);
    const int i = std::clamp(static_cast<int>(floorT), 0, 7);
    const int j = std::min(std::max(static_cast<int>(floorT), 0), 6) + 1;
    const float f = std::clamp(t - static_cast<float>(i), 0.0f, 1.0f);
    const float* bins = model.sigma[channel];
    return bins[i] + (bins[j] - bins[i]) * f;
}

uint64_t PlateGrainSeed(std::string_view key, double time) noexcept {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char byte : key) {
        h ^= byte;
        h *= 0x100000001b3ULL;
    }
    // Rounding the time first lets values that differ by tiny arithmetic errors usually share a
    // seed. A non-finite time keeps u at 0, the same bits as time 0.0.
    uint64_t u = 0;
    if (std::isfinite(time)) {
        const double q = std::round(time * 0x1.0p20) / 0x1.0p20;
        std::memcpy(&u, &q, sizeof(u));
    }
    return Mix(h ^ (Mix(u + kPhi) + kPhi));
}

// Draws white noise, blurs it by rows and then by columns, and mixes the channels last.
// model.valid is not consulted, so a default model gives uncorrelated single-pixel grain.
Status SynthesizePlateGrain(uint64_t seed, const PlateNoiseModel& model, const cv::Rect& roi, cv::Mat& out) {
    out.release();
    const float size = model.grainSize;
    if (roi.width < 1 || roi.height < 1 || !std::isfinite(size) || size < 0.0f || size > 8.0f) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid grain synthesis request.");
    }
    try {
        // The kernel is cut at three sigmas: a size of 0.6 gives R = 2 and five taps. At size 0
        // the single tap of 1 turns both passes into copies.
        const int R = size > 0.0f ? static_cast<int>(std::ceil(3.0 * size)) : 0;
        std::vector<double> kernel(static_cast<size_t>(2 * R + 1), 1.0);
        if (R > 0) {
            double squares = 0.0;
            for (int k = -R; k <= R; ++k) {
                const double w = std::exp(-0.5 * k * k / (static_cast<double>(size) * size));
                kernel[static_cast<size_t>(k + R)] = w;
                squares += w * w;
            }
            // Divides by the root of the summed squares, not by the sum, because that is what
            // keeps the variance of independent samples at 1 after filtering.
            const double norm = std::sqrt(squares);
            for (double& w : kernel) w /= norm;
        }
        const int taps = 2 * R + 1;
        // The noise field extends R pixels past each side so that edge pixels are filtered from
        // real neighbours. Overlapping rectangles therefore agree on shared pixels.
        const int wideW = roi.width + 2 * R;
        const int wideH = roi.height + 2 * R;
        const int64_t originX = static_cast<int64_t>(roi.x) - R;
        const int64_t originY = static_cast<int64_t>(roi.y) - R;
        constexpr uint64_t kChannelKeys[3] = {0xd6e8feb86659fd93ULL, 0xadd1fd70ccb3fb26ULL, 0x84bafc29330df8b9ULL};

        cv::Mat noise(wideH, wideW, CV_32FC3);
        cv::parallel_for_(cv::Range(0, wideH), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                float* row = noise.ptr<float>(i);
                // The 64-bit origin avoids overflow at extreme rectangles; the cast then wraps
                // negative coordinates modulo 2^32, and y and x fill separate halves of the key.
                const uint32_t y = static_cast<uint32_t>(originY + i);
                for (int j = 0; j < wideW; ++j) {
                    const uint32_t x = static_cast<uint32_t>(originX + j);
                    const uint64_t coordinate = (static_cast<uint64_t>(y) << 32) + x;
                    const uint64_t b = seed ^ Mix(coordinate + kPhi);
                    for (int c = 0; c < 3; ++c) {
                        const uint64_t s = Mix((b ^ kChannelKeys[c]) + kPhi);
                        // Box-Muller transform: two uniform values make one normal value. The
                        // second normal it could yield is not used, so each channel of each pixel
                        // stands alone.
                        const double u1 = Unit(Mix(s + kPhi));
                        const double u2 = Unit(Mix((s ^ 0xa0761d6478bd642fULL) + kPhi));
                        row[j * 3 + c] =
                            static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
                    }
                }
            }
        });

        // All padded rows are filtered, since the vertical pass reads rows i to i + 2R for output
        // row i.
        cv::Mat horizontal(wideH, roi.width, CV_32FC3);
        cv::parallel_for_(cv::Range(0, wideH), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                const float* in = noise.ptr<float>(i);
                float* row = horizontal.ptr<float>(i);
                for (int j = 0; j < roi.width; ++j) {
                    double sum[3] = {};
                    for (int k = 0; k < taps; ++k) {
                        const float* v = in + static_cast<size_t>(j + k) * 3;
                        for (int c = 0; c < 3; ++c) sum[c] += kernel[static_cast<size_t>(k)] * v[c];
                    }
                    for (int c = 0; c < 3; ++c) row[j * 3 + c] = static_cast<float>(sum[c]);
                }
            }
        });

        const float(&L)[3][3] = model.channelMix;
        cv::Mat result(roi.height, roi.width, CV_32FC3);
        cv::parallel_for_(cv::Range(0, roi.height), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                float* row = result.ptr<float>(i);
                for (int j = 0; j < roi.width; ++j) {
                    double v[3] = {};
                    for (int k = 0; k < taps; ++k) {
                        const float* h = horizontal.ptr<float>(i + k) + static_cast<size_t>(j) * 3;
                        for (int c = 0; c < 3; ++c) v[c] += kernel[static_cast<size_t>(k)] * h[c];
                    }
                    // The blur is the same for all channels, so mixing after it gives the intended
                    // correlation without altering the grain size.
                    row[j * 3] = static_cast<float>(L[0][0] * v[0]);
                    row[j * 3 + 1] = static_cast<float>(L[1][0] * v[0] + L[1][1] * v[1]);
                    row[j * 3 + 2] = static_cast<float>(L[2][0] * v[0] + L[2][1] * v[1] + L[2][2] * v[2]);
                }
            }
        });
        out = result;
        return Status::Success();
    } catch (const std::exception& error) {
        out.release();
        return Status::Error(StatusCode::Internal, std::string("Grain synthesis failed: ") + error.what());
    }
}

// share and out must be different cv::Mat objects, because out is released before share is
// examined.
Status ResamplePlateGrainShare(const cv::Mat& share, int size, cv::Mat& out) {
    out.release();
    if (share.empty() || size <= 0 || share.type() != CV_32FC1) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid plate grain share.");
    }
    try {
        cv::Mat resized;
        cv::resize(share, resized, cv::Size(size, size), 0.0, 0.0, cv::INTER_AREA);
        for (int y = 0; y < resized.rows; ++y) {
            float* row = resized.ptr<float>(y);
            for (int x = 0; x < resized.cols; ++x) {
                const float v = row[x];
                // Written as a negated range test so that NaN is refused too. The small tolerance
                // admits rounding from the resize, and the clamp then removes it.
                if (!(v >= -0.00001f && v <= 1.00001f)) {
                    return Status::Error(StatusCode::InvalidArgument, "Invalid plate grain share.");
                }
                row[x] = std::clamp(v, 0.0f, 1.0f);
            }
        }
        out = resized;
        return Status::Success();
    } catch (const std::exception& error) {
        out.release();
        return Status::Error(StatusCode::Internal, std::string("Plate grain share resampling failed: ") + error.what());
    }
}

}  // namespace velmora
