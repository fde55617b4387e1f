// Resamplers on a 1920 x 1080 RGBA float frame, each beside the bare OpenCV call doing the same
// work. The "...BesideOpenCv" cases run both in one loop and report ours / OpenCV as "ratio".
#include <array>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench/SideBySide.h"
#include "image/Resample.h"

namespace {

// Times perspective warps and exact 2x enlarging and halving, on input that the cases share. The
// pixels come from Frame, the warps take their matrix from Warp, and the enlarging cases first
// shrink the frame to 960 x 540 outside the timed loop. The separate cases are read against each
// other by wall time, while the last two hand both calls to SideBySide, which times them itself. A
// velmora call that returns a failed status ends its case with that status's message.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

const cv::Mat& Frame() {
    // Built on the first call and kept for the process, so the cases read the same pixels and must
    // not write to them.
    static const cv::Mat frame = [] {
        cv::Mat m(kHeight, kWidth, CV_32FC4);
        cv::randu(m, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
        // The blur is a weighted mean with weights summing to one, so values stay within 0..1
        // while neighbouring pixels become correlated.
        cv::GaussianBlur(m, m, {5, 5}, 1.0);
        return m;
    }();
    return frame;
}

// A slight rotation and zoom about the frame centre, as a warp of a tracked face does.
std::array<double, 9> Warp() {
    const double angle = 0.05;
    const double scale = 1.1;
    const double c = std::cos(angle) * scale;
    const double s = std::sin(angle) * scale;
    const double cx = kWidth / 2.0;
    const double cy = kHeight / 2.0;
    // The offsets hold the centre still: the first row maps (960, 540) to c * 960 - s * 540 + cx -
    // c * 960 + s * 540 = 960. With c about 1.0986 and s about 0.0550 they come to roughly -65 and
    // -106.
    return {c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy, 0.0, 0.0, 1.0};
}

void OpenCvWarpPerspective(benchmark::State& state) {
    const std::array<double, 9> H = Warp();
    // The Mat is only a header over H, so H has to outlive it. The cast is there because the
    // constructor takes a mutable pointer; warpPerspective only reads the matrix.
    const cv::Mat matrix(3, 3, CV_64F, const_cast<double*>(H.data()));
    cv::Mat out;
    for (auto _ : state) {
        // Without WARP_INVERSE_MAP OpenCV takes the matrix as source to destination and inverts
        // it. The 1.1 zoom outweighs the turn: the output corners land at most about 896 columns
        // and 534 rows from the centre, inside the frame, so the constant border is not sampled.
        cv::warpPerspective(Frame(), out, matrix, Frame().size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(out.data);
    }
}
// Wall time is used because the work may be spread over several threads, which the CPU time of the
// calling thread would not show.
BENCHMARK(OpenCvWarpPerspective)->Unit(benchmark::kMillisecond)->UseRealTime();

void ResamplePerspectiveFast(benchmark::State& state) {
    velmora::ResampleOptions options;  // Keys shape, no prefilter, no source-range clamp
    cv::Mat out;
    for (auto _ : state) {
        const velmora::Status status = velmora::ResamplePerspective(Frame(), Warp(), Frame().size(), options, out);
        // SkipWithError does not leave the loop body; the rest of this pass still runs and the
        // loop ends at its next check.
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(ResamplePerspectiveFast)->Unit(benchmark::kMillisecond)->UseRealTime();

// Differs from ResamplePerspectiveFast in the clamp alone, so the gap between the two times is the
// cost of that setting.
void ResamplePerspectiveSampling(benchmark::State& state) {
    velmora::ResampleOptions options;
    options.clamp = velmora::ResampleClamp::SourceRange;  // takes the sampling path
    cv::Mat out;
    for (auto _ : state) {
        const velmora::Status status = velmora::ResamplePerspective(Frame(), Warp(), Frame().size(), options, out);
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(ResamplePerspectiveSampling)->Unit(benchmark::kMillisecond)->UseRealTime();

// A photographed detail crop: three channels, Catmull-Rom, clamped to the range of its taps.
void ResamplePerspectivePhotographCrop(benchmark::State& state) {
    static const cv::Mat frame = [] {
        cv::Mat rgb;
        // Drops the fourth channel and keeps the order of the other three. The conversion happens
        // once, outside the timed loop.
        cv::cvtColor(Frame(), rgb, cv::COLOR_BGRA2BGR);
        return rgb;
    }();
    velmora::ResampleOptions options;
    options.shape = velmora::kCatmullRomShape;
    options.clamp = velmora::ResampleClamp::SourceRange;
    options.border = velmora::ResampleBorder::Replicate;
    cv::Mat out;
    for (auto _ : state) {
        const velmora::Status status = velmora::ResamplePerspective(frame, Warp(), frame.size(), options, out);
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(ResamplePerspectivePhotographCrop)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenCvResizeCubicUp(benchmark::State& state) {
    cv::Mat half;
    // At an exact half, the area filter gives the mean of each 2 x 2 block. The other enlarging
    // cases build their input the same way, so their times compare.
    cv::resize(Frame(), half, {kWidth / 2, kHeight / 2}, 0, 0, cv::INTER_AREA);
    cv::Mat out;
    for (auto _ : state) {
        cv::resize(half, out, Frame().size(), 0, 0, cv::INTER_CUBIC);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(OpenCvResizeCubicUp)->Unit(benchmark::kMillisecond)->UseRealTime();

void ResampleAxisAlignedUp(benchmark::State& state) {
    cv::Mat half;
    cv::resize(Frame(), half, {kWidth / 2, kHeight / 2}, 0, 0, cv::INTER_AREA);
    // Allocated up front because the destination view below holds a raw pointer into it;
    // reallocating out or half would leave the views dangling.
    cv::Mat out(kHeight, kWidth, CV_32FC4);
    // The last value is the row step in floats, not bytes or pixels: 960 * 4 = 3840. It relies on
    // the rows being stored without padding, as in a Mat that resize has just allocated.
    const velmora::FloatPlaneView source{half.ptr<float>(0), half.cols, half.rows, half.cols * 4};
    const velmora::MutableFloatPlaneView destination{out.ptr<float>(0), out.cols, out.rows, out.cols * 4};
    for (auto _ : state) {
        const velmora::Status status = velmora::ResizeSeparable(source, 4, destination, false);
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(ResampleAxisAlignedUp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads 4 source pixels per output pixel, so it is a much lighter filter than the one
// ResampleAxisAlignedDown applies.
void OpenCvResizeAreaDown(benchmark::State& state) {
    cv::Mat out;
    for (auto _ : state) {
        cv::resize(Frame(), out, {kWidth / 2, kHeight / 2}, 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(OpenCvResizeAreaDown)->Unit(benchmark::kMillisecond)->UseRealTime();

void ResampleAxisAlignedDown(benchmark::State& state) {
    cv::Mat out(kHeight / 2, kWidth / 2, CV_32FC4);
    const cv::Mat& frame = Frame();
    const velmora::FloatPlaneView source{frame.ptr<float>(0), frame.cols, frame.rows, frame.cols * 4};
    const velmora::MutableFloatPlaneView destination{out.ptr<float>(0), out.cols, out.rows, out.cols * 4};
    for (auto _ : state) {
        const velmora::Status status = velmora::ResizeSeparable(source, 4, destination, false);
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(ResampleAxisAlignedDown)->Unit(benchmark::kMillisecond)->UseRealTime();

// Side by side in one loop: the separable resize against OpenCV's resize of the same sizes and the
// same filter width: cubic (4 taps an axis) when enlarging; when halving, ours widens its 4-tap
// filter to 8 source taps an axis, so OpenCV's 8-tap Lanczos stands beside it, not the 2 x 2 box
// fast path of its area resize. The "ratio" counter is ours / OpenCV.
void ResizeSeparableUpBesideOpenCv(benchmark::State& state) {
    cv::Mat half;
    cv::resize(Frame(), half, {kWidth / 2, kHeight / 2}, 0, 0, cv::INTER_AREA);
    cv::Mat ours(kHeight, kWidth, CV_32FC4);
    // Left empty here: the untimed warm-up call in SideBySide allocates it, and later calls reuse
    // the buffer since size and type stay the same.
    cv::Mat bare;
    const velmora::FloatPlaneView source{half.ptr<float>(0), half.cols, half.rows, half.cols * 4};
    const velmora::MutableFloatPlaneView destination{ours.ptr<float>(0), ours.cols, ours.rows, ours.cols * 4};
    // The order of the two callables matters: ours first, OpenCV second. Medians of 6 ms and 8 ms
    // would give a ratio of 0.75, and swapping them would turn it into 1.33.
    velmora::bench::SideBySide(
        state,
        [&] {
            const velmora::Status status = velmora::ResizeSeparable(source, 4, destination, false);
            // This can already fire in the warm-up call; the loop then runs no iterations and
            // SideBySide returns without setting counters.
            if (!status.ok()) state.SkipWithError(status.message.c_str());
            benchmark::DoNotOptimize(ours.data);
        },
        [&] {
            cv::resize(half, bare, Frame().size(), 0, 0, cv::INTER_CUBIC);
            benchmark::DoNotOptimize(bare.data);
        });
}
// Manual time is required because SideBySide reports only our half of each pair through
// SetIterationTime.
BENCHMARK(ResizeSeparableUpBesideOpenCv)->Unit(benchmark::kMillisecond)->UseManualTime();

// The filters have equal width but different shapes, so the ratio compares speed and says nothing
// about how alike the two images are.
void ResizeSeparableDownBesideOpenCv(benchmark::State& state) {
    const cv::Mat& frame = Frame();
    cv::Mat ours(kHeight / 2, kWidth / 2, CV_32FC4);
    cv::Mat bare;
    const velmora::FloatPlaneView source{frame.ptr<float>(0), frame.cols, frame.rows, frame.cols * 4};
    const velmora::MutableFloatPlaneView destination{ours.ptr<float>(0), ours.cols, ours.rows, ours.cols * 4};
    velmora::bench::SideBySide(
        state,
        [&] {
            const velmora::Status status = velmora::ResizeSeparable(source, 4, destination, false);
            if (!status.ok()) state.SkipWithError(status.message.c_str());
            benchmark::DoNotOptimize(ours.data);
        },
        [&] {
            cv::resize(frame, bare, {kWidth / 2, kHeight / 2}, 0, 0, cv::INTER_LANCZOS4);
            benchmark::DoNotOptimize(bare.data);
        });
}
BENCHMARK(ResizeSeparableDownBesideOpenCv)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
