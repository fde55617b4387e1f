#include "image/Resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

constexpr int kRowBlock = 64;
constexpr CubicShape kMitchell{1.0 / 3.0, 1.0 / 3.0};

bool IsKeys(const CubicShape& shape) { return shape.b == 0.0 && shape.c == 0.75; }

double Smoothstep(double magnification) {
    if (std::isnan(magnification)) return 0.0;
    const double t = std::clamp(4.0 * (magnification - 1.0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// A float image addressed by rows of `step` floats.
struct SampleImage {
    const float* data = nullptr;
    int rows = 0;
    int cols = 0;
    size_t step = 0;
};

SampleImage ViewOf(const cv::Mat& m) {
    return SampleImage{m.ptr<float>(0), m.rows, m.cols, m.step[0] / sizeof(float)};
}

// Precomputed sampling parameters shared by every pixel of one resample.
struct SampleParams {
    CubicShape shape;
    ResampleBorder border = ResampleBorder::Constant;
    ResampleClamp clamp = ResampleClamp::None;
};

SampleParams ParamsOf(const ResampleOptions& options) { return {options.shape, options.border, options.clamp}; }

// Finishes one sample: applies the clamp rule and stores the channels as floats.
template <int N>
inline void StoreSample(const double* result, const double* lo, const double* hi, ResampleClamp clamp, float* out) {
    for (int k = 0; k < N; ++k) {
        double v = result[k];
        if (clamp == ResampleClamp::SourceRange) {
            if (lo[k] <= hi[k]) v = std::clamp(v, lo[k], hi[k]);
        } else if (clamp == ResampleClamp::UnitRange) {
            v = std::clamp(v, 0.0, 1.0);
        }
        out[k] = static_cast<float>(v);
    }
}

template <int N>
void SampleAt(const SampleImage& image, double x, double y, const SampleParams& params, float* out) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
        for (int k = 0; k < N; ++k) out[k] = 0.0f;
        return;
    }
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    const int K = image.cols;
    const int R = image.rows;
    const bool constant = params.border == ResampleBorder::Constant;
    if (constant && (fx < -3.0 || fy < -3.0 || fx > K + 2.0 || fy > R + 2.0)) {
        for (int k = 0; k < N; ++k) out[k] = 0.0f;
        return;
    }
    double wx[4];
    double wy[4];
    CubicTapWeights(params.shape, std::clamp(x - fx, 0.0, 1.0), wx);
    CubicTapWeights(params.shape, std::clamp(y - fy, 0.0, 1.0), wy);
    const int ix = static_cast<int>(std::clamp(fx, -4.0, K + 3.0));
    const int iy = static_cast<int>(std::clamp(fy, -4.0, R + 3.0));

    double result[N] = {};
    double lo[N];
    double hi[N];
    for (int k = 0; k < N; ++k) {
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -std::numeric_limits<double>::infinity();
    }
    const bool sourceRange = params.clamp == ResampleClamp::SourceRange;

    if (ix >= 1 && ix + 2 < K && iy >= 1 && iy + 2 < R) {
        // Every tap lies inside the image: no border handling per tap.
        const float* base = image.data + static_cast<size_t>(iy - 1) * image.step + static_cast<size_t>(ix - 1) * N;
        for (int r = 0; r < 4; ++r) {
            const float* p = base + static_cast<size_t>(r) * image.step;
            double rowSum[N];
            for (int k = 0; k < N; ++k) {
                rowSum[k] = wx[0] * p[k] + wx[1] * p[N + k] + wx[2] * p[2 * N + k] + wx[3] * p[3 * N + k];
                result[k] += wy[r] * rowSum[k];
            }
            if (sourceRange && wy[r] != 0.0) {
                for (int c = 0; c < 4; ++c) {
                    if (wx[c] == 0.0) continue;
                    for (int k = 0; k < N; ++k) {
                        const double v = p[c * N + k];
                        lo[k] = std::min(lo[k], v);
                        hi[k] = std::max(hi[k], v);
                    }
                }
            }
        }
        StoreSample<N>(result, lo, hi, params.clamp, out);
        return;
    }

    for (int r = 0; r < 4; ++r) {
        int row = iy - 1 + r;
        bool rowInside = row >= 0 && row < R;
        if (!constant) {
            row = std::clamp(row, 0, R - 1);
            rowInside = true;
        }
        double rowSum[N] = {};
        for (int c = 0; c < 4; ++c) {
            int col = ix - 1 + c;
            bool inside = rowInside && col >= 0 && col < K;
            if (!constant) {
                col = std::clamp(col, 0, K - 1);
                inside = true;
            }
            const bool counts = sourceRange && wy[r] != 0.0 && wx[c] != 0.0;
            if (!inside) {
                // Outside a constant border the tap is 0: it adds nothing but joins the range.
                if (counts) {
                    for (int k = 0; k < N; ++k) {
                        lo[k] = std::min(lo[k], 0.0);
                        hi[k] = std::max(hi[k], 0.0);
                    }
                }
                continue;
            }
            const float* pixel = image.data + static_cast<size_t>(row) * image.step + static_cast<size_t>(col) * N;
            for (int k = 0; k < N; ++k) {
                const double v = pixel[k];
                rowSum[k] += wx[c] * v;
                if (counts) {
                    lo[k] = std::min(lo[k], v);
                    hi[k] = std::max(hi[k], v);
                }
            }
        }
        for (int k = 0; k < N; ++k) result[k] += wy[r] * rowSum[k];
    }
    StoreSample<N>(result, lo, hi, params.clamp, out);
}

void SamplePixel(int channels, const SampleImage& image, double x, double y, const SampleParams& params,
                 float* out) {
    switch (channels) {
        case 1: SampleAt<1>(image, x, y, params, out); break;
        case 2: SampleAt<2>(image, x, y, params, out); break;
        case 3: SampleAt<3>(image, x, y, params, out); break;
        default: SampleAt<4>(image, x, y, params, out); break;
    }
}

// Runs rows in blocks of 64 with a cancellation check before every block; false when cancelled.
template <typename Body>
bool ForRowBlocks(const CancelCallback& cancel, int rows, const Body& body) {
    for (int begin = 0; begin < rows; begin += kRowBlock) {
        if (CancelRequested(cancel)) return false;
        const int end = std::min(rows, begin + kRowBlock);
        cv::parallel_for_(cv::Range(begin, end), [&](const cv::Range& range) {
            for (int row = range.start; row < range.end; ++row) body(row);
        });
    }
    return true;
}

bool ValidSigma(double sigma) { return sigma == 0.0 || (std::isfinite(sigma) && sigma > 0.0 && sigma <= 64.0); }

bool ValidFloatImage(const cv::Mat& m) {
    return !m.empty() && m.depth() == CV_32F && m.channels() >= 1 && m.channels() <= 4 && m.dims == 2;
}

Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Resampling cancelled."); }

struct ProjectedPoint {
    double u = 0.0;
    double v = 0.0;
};

ProjectedPoint Project(const std::array<double, 9>& m, double x, double y) {
    const double w = m[6] * x + m[7] * y + m[8];
    return {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
}

int ClampToInt(double v, int lo, int hi) {
    if (std::isnan(v)) return lo;
    return static_cast<int>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

// The OpenCV bicubic warp for the common sharp case.
Status FastPerspective(const cv::Mat& source, const std::array<double, 9>& H, cv::Size outputSize,
                       const ResampleOptions& options, cv::Mat& destination) {
    const cv::Mat matrix(3, 3, CV_64F, const_cast<double*>(H.data()));
    int flags = cv::INTER_CUBIC;
    if (options.inverseMap) flags |= cv::WARP_INVERSE_MAP;
    const int border = options.border == ResampleBorder::Replicate ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;
    cv::warpPerspective(source, destination, matrix, outputSize, flags, border, cv::Scalar::all(0));
    if (options.clamp == ResampleClamp::UnitRange) {
        cv::max(destination, 0.0, destination);
        cv::min(destination, 1.0, destination);
    }
    // The warped image stays in place: a caller that ignores the cancellation may still use it.
    if (CancelRequested(options.cancel)) return Cancelled();
    return Status::Success();
}

Status SampledPerspective(const cv::Mat& source, const std::array<double, 9>& H, cv::Size outputSize,
                          const ResampleOptions& options, cv::Mat& destination) {
    std::array<double, 9> M = H;
    if (!options.inverseMap) {
        const cv::Matx33d h(H.data());
        const double det = cv::determinant(h);
        if (!std::isfinite(det) || det == 0.0) {
            return Status::Error(StatusCode::InvalidArgument, "Singular resample map.");
        }
        cv::Matx33d inverse;
        if (cv::invert(h, inverse, cv::DECOMP_LU) == 0.0) {
            return Status::Error(StatusCode::InvalidArgument, "Singular resample map.");
        }
        for (int i = 0; i < 9; ++i) M[i] = inverse.val[i];
    }

    const int K = source.cols;
    const int R = source.rows;
    const double sigma = options.prefilterSigma;
    cv::Mat blurred;
    SampleImage sampling = ViewOf(source);
    double offsetX = 0.0;
    double offsetY = 0.0;
    if (sigma > 0.0) {
        const double wd = outputSize.width - 1.0;
        const double hd = outputSize.height - 1.0;
        const ProjectedPoint corners[4] = {Project(M, 0, 0), Project(M, wd, 0), Project(M, 0, hd), Project(M, wd, hd)};
        double minU = std::numeric_limits<double>::infinity(), maxU = -minU, minV = minU, maxV = -minU;
        for (const ProjectedPoint& p : corners) {
            if (!std::isfinite(p.u) || !std::isfinite(p.v)) {
                return Status::Error(StatusCode::InvalidArgument, "Unbounded resample map.");
            }
            minU = std::min(minU, p.u);
            maxU = std::max(maxU, p.u);
            minV = std::min(minV, p.v);
            maxV = std::max(maxV, p.v);
        }
        const int kernel = static_cast<int>(std::lround(8.0 * sigma + 1.0)) | 1;
        const int half = (kernel - 1) / 2;
        const int margin = half + 3;
        auto axis = [&](double minC, double maxC, int size, int& lo, int& hi) {
            lo = ClampToInt(std::floor(minC) - margin, 0, size);
            hi = ClampToInt(std::ceil(maxC) + margin + 1.0, 0, size);
            lo = std::min(lo, std::max(size - half - 4, 0));
            hi = std::max(hi, std::min(size, half + 4));
        };
        int loX = 0, hiX = 0, loY = 0, hiY = 0;
        axis(minU, maxU, K, loX, hiX);
        axis(minV, maxV, R, loY, hiY);
        const cv::Mat region = source(cv::Rect(loX, loY, hiX - loX, hiY - loY));
        cv::GaussianBlur(region, blurred, cv::Size(kernel, kernel), sigma, sigma,
                         cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
        sampling = ViewOf(blurred);
        offsetX = loX;
        offsetY = loY;
    }

    destination.create(outputSize, source.type());
    const int channels = source.channels();
    const SampleParams params = ParamsOf(options);
    const bool zeroFar = sigma > 0.0 && options.border == ResampleBorder::Constant;
    const bool finished = ForRowBlocks(options.cancel, outputSize.height, [&](int y) {
        float* out = destination.ptr<float>(y);
        for (int x = 0; x < outputSize.width; ++x, out += channels) {
            const ProjectedPoint p = Project(M, x, y);
            if (zeroFar && !(p.u > -2.0 && p.u < K + 1.0 && p.v > -2.0 && p.v < R + 1.0)) {
                for (int k = 0; k < channels; ++k) out[k] = 0.0f;
                continue;
            }
            SamplePixel(channels, sampling, p.u - offsetX, p.v - offsetY, params, out);
        }
    });
    if (!finished) {
        destination.release();
        return Cancelled();
    }
    return Status::Success();
}

// One axis of the separable resampler.
struct ResampleAxis {
    std::vector<int32_t> start;
    std::vector<int32_t> count;
    std::vector<double> weights;
    int32_t tapStride = 0;
    bool reducing = false;
};

ResampleAxis BuildAxis(int outputCount, double scale, double offset) {
    ResampleAxis axis;
    axis.reducing = scale > 1.0;
    const double support = axis.reducing ? 2.0 * scale : 2.0;
    const double stride = 2.0 * std::ceil(support) + 2.0;
    if (stride * outputCount > static_cast<double>(1 << 28)) throw std::length_error("resample footprint too large");
    axis.tapStride = static_cast<int32_t>(stride);
    axis.start.assign(static_cast<size_t>(outputCount), 0);
    axis.count.assign(static_cast<size_t>(outputCount), 0);
    axis.weights.assign(static_cast<size_t>(outputCount) * static_cast<size_t>(axis.tapStride), 0.0);
    for (int i = 0; i < outputCount; ++i) {
        // Far positions only ever reach the replicated edge taps; bounding them keeps indices small.
        const double c = std::clamp((i + 0.5) * scale + offset - 0.5, -1e9, 1e9);
        double* w = axis.weights.data() + static_cast<size_t>(i) * static_cast<size_t>(axis.tapStride);
        if (!axis.reducing) {
            const double f = std::floor(c);
            axis.start[static_cast<size_t>(i)] = static_cast<int32_t>(f) - 1;
            axis.count[static_cast<size_t>(i)] = 4;
            CubicTapWeights(kDecodedCubicShape, c - f, w);
            continue;
        }
        const int32_t first = static_cast<int32_t>(std::floor(c - support)) + 1;
        const double last = std::ceil(c + support);
        int32_t n = 0;
        double sum = 0.0;
        for (int32_t index = first; index < last && n < axis.tapStride; ++index, ++n) {
            w[n] = CubicKernel(kMitchell, std::fabs((index - c) / scale));
            sum += w[n];
        }
        if (sum != 0.0) {
            for (int32_t k = 0; k < n; ++k) w[k] /= sum;
        }
        axis.start[static_cast<size_t>(i)] = first;
        axis.count[static_cast<size_t>(i)] = n;
    }
    return axis;
}

// Source index of every tap of an axis, limited to [0, limit - 1] (the edge is replicated).
std::vector<int32_t> TapIndices(const ResampleAxis& axis, int limit) {
    std::vector<int32_t> indices(axis.weights.size(), 0);
    const size_t outputs = axis.start.size();
    for (size_t i = 0; i < outputs; ++i) {
        for (int32_t t = 0; t < axis.count[i]; ++t) {
            indices[i * static_cast<size_t>(axis.tapStride) + static_cast<size_t>(t)] =
                std::clamp(axis.start[i] + t, 0, limit - 1);
        }
    }
    return indices;
}

// Horizontal pass over one prepared source row of N interleaved channels.
template <int N>
void FilterRow(const ResampleAxis& axis, const std::vector<int32_t>& indices, const float* row, float* out) {
    const size_t outputs = axis.start.size();
    const size_t stride = static_cast<size_t>(axis.tapStride);
    for (size_t i = 0; i < outputs; ++i, out += N) {
        const double* w = axis.weights.data() + i * stride;
        const int32_t* index = indices.data() + i * stride;
        const int32_t n = axis.count[i];
        double sum[N] = {};
        double lo[N];
        double hi[N];
        for (int k = 0; k < N; ++k) {
            lo[k] = std::numeric_limits<double>::infinity();
            hi[k] = -std::numeric_limits<double>::infinity();
        }
        for (int32_t t = 0; t < n; ++t) {
            const float* v = row + static_cast<size_t>(index[t]) * N;
            for (int k = 0; k < N; ++k) sum[k] += w[t] * v[k];
            if (!axis.reducing && w[t] != 0.0) {
                for (int k = 0; k < N; ++k) {
                    lo[k] = std::min(lo[k], static_cast<double>(v[k]));
                    hi[k] = std::max(hi[k], static_cast<double>(v[k]));
                }
            }
        }
        for (int k = 0; k < N; ++k) {
            double v = sum[k];
            // Overshoot control of sharp (enlarging) filters: stay within the taps' values.
            if (!axis.reducing && lo[k] <= hi[k]) v = std::clamp(v, lo[k], hi[k]);
            out[k] = static_cast<float>(v);
        }
    }
}

// Both passes of the separable resample for N interleaved channels.
template <int N>
void ResampleAxisAlignedPasses(const FloatPlaneView& source, const MutableFloatPlaneView& destination,
                               const ResampleAxis& ax, const ResampleAxis& ay, bool alphaWeighted) {
    const int srcW = source.width;
    const int srcH = source.height;
    const size_t rowLength = static_cast<size_t>(destination.width) * N;
    std::vector<float> intermediate(static_cast<size_t>(srcH) * rowLength, 0.0f);
    const std::vector<int32_t> xIndices = TapIndices(ax, srcW);
    const std::vector<int32_t> yIndices = TapIndices(ay, srcH);
    constexpr int alphaChannel = N - 1;

    // OpenCV's parallel loop hands exceptions of its workers back to this thread.
    cv::parallel_for_(cv::Range(0, srcH), [&](const cv::Range& range) {
        // The sanitised (and alpha-weighted) values of one source row.
        std::vector<float> prepared(static_cast<size_t>(srcW) * N);
        for (int y = range.start; y < range.end; ++y) {
            const float* row = source.data + static_cast<int64_t>(y) * source.rowStride;
            for (int x = 0; x < srcW; ++x) {
                const float* in = row + static_cast<size_t>(x) * N;
                float* out = prepared.data() + static_cast<size_t>(x) * N;
                for (int k = 0; k < N; ++k) out[k] = std::isfinite(in[k]) ? in[k] : 0.0f;
                if (alphaWeighted) {
                    for (int k = 0; k < alphaChannel; ++k) out[k] *= out[alphaChannel];
                }
            }
            FilterRow<N>(ax, xIndices, prepared.data(), intermediate.data() + static_cast<size_t>(y) * rowLength);
        }
    });

    cv::parallel_for_(cv::Range(0, destination.height), [&](const cv::Range& range) {
        std::vector<double> sum(rowLength);
        std::vector<double> lo(rowLength);
        std::vector<double> hi(rowLength);
        const size_t stride = static_cast<size_t>(ay.tapStride);
        for (int j = range.start; j < range.end; ++j) {
            std::fill(sum.begin(), sum.end(), 0.0);
            std::fill(lo.begin(), lo.end(), std::numeric_limits<double>::infinity());
            std::fill(hi.begin(), hi.end(), -std::numeric_limits<double>::infinity());
            const double* w = ay.weights.data() + static_cast<size_t>(j) * stride;
            const int32_t* index = yIndices.data() + static_cast<size_t>(j) * stride;
            for (int32_t t = 0; t < ay.count[static_cast<size_t>(j)]; ++t) {
                const float* tapRow = intermediate.data() + static_cast<size_t>(index[t]) * rowLength;
                const double weight = w[t];
                for (size_t e = 0; e < rowLength; ++e) sum[e] += weight * tapRow[e];
                if (!ay.reducing && weight != 0.0) {
                    for (size_t e = 0; e < rowLength; ++e) {
                        lo[e] = std::min(lo[e], static_cast<double>(tapRow[e]));
                        hi[e] = std::max(hi[e], static_cast<double>(tapRow[e]));
                    }
                }
            }
            float* out = destination.data + static_cast<int64_t>(j) * destination.rowStride;
            for (size_t e = 0; e < rowLength; ++e) {
                double v = sum[e];
                if (!ay.reducing && lo[e] <= hi[e]) v = std::clamp(v, lo[e], hi[e]);
                out[e] = static_cast<float>(v);
            }
            if (alphaWeighted) {
                for (size_t p = 0; p < rowLength; p += N) {
                    const float alpha = out[p + alphaChannel];
                    for (int k = 0; k < alphaChannel; ++k) out[p + k] = alpha < 0.0001f ? 0.0f : out[p + k] / alpha;
                }
            }
        }
    });
}

}  // namespace

CubicShape ContinuousCubicShape(double magnification) noexcept {
    const double s = Smoothstep(magnification);
    if (s == 0.0) return kMitchell;
    if (s == 1.0) return kDecodedCubicShape;
    return {1.0 / 3.0 - s / 3.0, 1.0 / 3.0 + 5.0 * s / 12.0};
}

CubicShape PhotographCropShape(double magnification) noexcept {
    const double s = Smoothstep(magnification);
    if (s == 0.0) return kCatmullRomShape;
    if (s == 1.0) return kMitchell;
    return {s / 3.0, 0.5 - s / 6.0};
}

double CubicKernel(const CubicShape& shape, double x) noexcept {
    const double B = shape.b;
    const double C = shape.c;
    const double a = std::fabs(x);
    if (a < 1.0) {
        return ((12.0 - 9.0 * B - 6.0 * C) * a * a * a + (-18.0 + 12.0 * B + 6.0 * C) * a * a + (6.0 - 2.0 * B)) /
               6.0;
    }
    if (a < 2.0) {
        return ((-B - 6.0 * C) * a * a * a + (6.0 * B + 30.0 * C) * a * a + (-12.0 * B - 48.0 * C) * a +
                (8.0 * B + 24.0 * C)) /
               6.0;
    }
    return 0.0;
}

void CubicTapWeights(const CubicShape& shape, double t, double out[4]) noexcept {
    if (IsKeys(shape)) {
        // The Keys polynomials with a = -0.75, evaluated as OpenCV's bicubic interpolation does.
        const double a = 1.0 + t;
        const double b = 1.0 - t;
        out[0] = ((-0.75 * a + 3.75) * a - 6.0) * a + 3.0;
        out[1] = (1.25 * t - 2.25) * t * t + 1.0;
        out[2] = (1.25 * b - 2.25) * b * b + 1.0;
    } else {
        out[0] = CubicKernel(shape, 1.0 + t);
        out[1] = CubicKernel(shape, t);
        out[2] = CubicKernel(shape, 1.0 - t);
    }
    out[3] = 1.0 - out[0] - out[1] - out[2];
}

double ReductionPrefilterSigma(double reduction) noexcept {
    if (!std::isfinite(reduction) || reduction <= 1.0) return 0.0;
    return std::sqrt(reduction * reduction - 1.0) / 2.0;
}

double LocalMagnification(const std::array<double, 9>& M, const Point2d& p) noexcept {
    const double x = p.x;
    const double y = p.y;
    const double w = M[6] * x + M[7] * y + M[8];
    if (w == 0.0 || !std::isfinite(w)) return 0.0;
    const double u = M[0] * x + M[1] * y + M[2];
    const double v = M[3] * x + M[4] * y + M[5];
    const double w2 = w * w;
    const double dudx = (M[0] * w - u * M[6]) / w2;
    const double dudy = (M[1] * w - u * M[7]) / w2;
    const double dvdx = (M[3] * w - v * M[6]) / w2;
    const double dvdy = (M[4] * w - v * M[7]) / w2;
    const double det = dudx * dvdy - dudy * dvdx;
    if (!std::isfinite(det)) return 0.0;
    return std::sqrt(std::fabs(det));
}

std::array<float, 3> SampleCubic3(const cv::Mat& image, double x, double y, const CubicShape& shape,
                                  ResampleClamp clamp, ResampleBorder border) noexcept {
    std::array<float, 3> out{0.0f, 0.0f, 0.0f};
    if (image.empty() || image.type() != CV_32FC3 || image.dims != 2) return out;
    SampleAt<3>(ViewOf(image), x, y, SampleParams{shape, border, clamp}, out.data());
    return out;
}

Status ResamplePerspective(const cv::Mat& source, const std::array<double, 9>& H, cv::Size outputSize,
                           const ResampleOptions& options, cv::Mat& destination) {
    destination.release();
    bool valid = ValidFloatImage(source) && outputSize.width > 0 && outputSize.height > 0 &&
                 std::isfinite(options.shape.b) && std::isfinite(options.shape.c) &&
                 ValidSigma(options.prefilterSigma);
    for (double v : H) valid = valid && std::isfinite(v);
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid perspective resample.");
    if (CancelRequested(options.cancel)) return Cancelled();
    try {
        if (IsKeys(options.shape) && options.prefilterSigma == 0.0 && options.clamp != ResampleClamp::SourceRange) {
            return FastPerspective(source, H, outputSize, options, destination);
        }
        return SampledPerspective(source, H, outputSize, options, destination);
    } catch (const std::bad_alloc&) {
        destination.release();
        return Status::Error(StatusCode::Internal, "Resampling ran out of memory.");
    } catch (const std::exception& error) {
        destination.release();
        return Status::Error(StatusCode::Internal, std::string("Resampling failed: ") + error.what());
    }
}

Status ResampleRemap(const cv::Mat& source, const cv::Mat& map, const ResampleOptions& options,
                     cv::Mat& destination) {
    destination.release();
    if (!ValidFloatImage(source) || map.empty() || map.type() != CV_32FC2 || map.dims != 2 ||
        !std::isfinite(options.shape.b) || !std::isfinite(options.shape.c) || !ValidSigma(options.prefilterSigma)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid remap resample.");
    }
    try {
        destination.create(map.rows, map.cols, source.type());
        const SampleImage image = ViewOf(source);
        const SampleParams params = ParamsOf(options);
        const int channels = source.channels();
        const bool finished = ForRowBlocks(options.cancel, map.rows, [&](int row) {
            const cv::Vec2f* positions = map.ptr<cv::Vec2f>(row);
            float* out = destination.ptr<float>(row);
            for (int col = 0; col < map.cols; ++col, out += channels) {
                SamplePixel(channels, image, positions[col][0], positions[col][1], params, out);
            }
        });
        if (!finished) {
            destination.release();
            return Cancelled();
        }
        return Status::Success();
    } catch (const std::bad_alloc&) {
        destination.release();
        return Status::Error(StatusCode::Internal, "Resampling ran out of memory.");
    } catch (const std::exception& error) {
        destination.release();
        return Status::Error(StatusCode::Internal, std::string("Resampling failed: ") + error.what());
    }
}

Status ResampleAxisAligned(const FloatPlaneView& source, int channels, const MutableFloatPlaneView& destination,
                           double scaleX, double offsetX, double scaleY, double offsetY, bool alphaWeighted) {
    auto strideOk = [channels](int64_t stride, int32_t width) {
        return stride != std::numeric_limits<int64_t>::min() &&
               (stride < 0 ? -stride : stride) >= static_cast<int64_t>(channels) * width;
    };
    const bool valid = source.data != nullptr && destination.data != nullptr && channels >= 1 && channels <= 8 &&
                       source.width > 0 && source.height > 0 && destination.width > 0 && destination.height > 0 &&
                       strideOk(source.rowStride, source.width) && strideOk(destination.rowStride, destination.width) &&
                       std::isfinite(scaleX) && scaleX > 0.0 && std::isfinite(scaleY) && scaleY > 0.0 &&
                       std::isfinite(offsetX) && std::isfinite(offsetY) && (!alphaWeighted || channels >= 2);
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid axis-aligned resample.");
    try {
        const ResampleAxis ax = BuildAxis(destination.width, scaleX, offsetX);
        const ResampleAxis ay = BuildAxis(destination.height, scaleY, offsetY);
        switch (channels) {
            case 1: ResampleAxisAlignedPasses<1>(source, destination, ax, ay, alphaWeighted); break;
            case 2: ResampleAxisAlignedPasses<2>(source, destination, ax, ay, alphaWeighted); break;
            case 3: ResampleAxisAlignedPasses<3>(source, destination, ax, ay, alphaWeighted); break;
            case 4: ResampleAxisAlignedPasses<4>(source, destination, ax, ay, alphaWeighted); break;
            case 5: ResampleAxisAlignedPasses<5>(source, destination, ax, ay, alphaWeighted); break;
            case 6: ResampleAxisAlignedPasses<6>(source, destination, ax, ay, alphaWeighted); break;
            case 7: ResampleAxisAlignedPasses<7>(source, destination, ax, ay, alphaWeighted); break;
            default: ResampleAxisAlignedPasses<8>(source, destination, ax, ay, alphaWeighted); break;
        }
        return Status::Success();
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, std::string("Resampling failed: ") + error.what());
    }
}

Status ResizeSeparable(const FloatPlaneView& source, int channels, const MutableFloatPlaneView& destination,
                       bool alphaWeighted) {
    if (source.width <= 0 || source.height <= 0 || destination.width <= 0 || destination.height <= 0) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid separable resize.");
    }
    return ResampleAxisAligned(source, channels, destination,
                               static_cast<double>(source.width) / destination.width, 0.0,
                               static_cast<double>(source.height) / destination.height, 0.0, alphaWeighted);
}

}  // namespace velmora
