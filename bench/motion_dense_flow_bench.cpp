// The dense flow of a 512 working crop, beside OpenCV's Farneback doing the same work: the pair of
// the edit motion, and the forward flow alone that the edit support reads. "ratio" is ours / OpenCV
// (OpenCV's pair runs its two directions on two threads, as the CPU path did before); the cores
// counters say how many cores each kept busy.
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/SideBySide.h"
#include "motion/CpuFarnebackFlow.h"
#include "motion/DenseFlowPairs.h"
#include "motion/FlowDirections.h"

namespace {

constexpr int kSide = 512;

// A smooth grey texture (0..255) and the same turned by 2 degrees and zoomed by 3%.
struct Pair {
    cv::Mat first;
    cv::Mat second;
    Pair() {
        cv::Mat noise(kSide, kSide, CV_32FC1);
        cv::RNG(5).fill(noise, cv::RNG::UNIFORM, cv::Scalar(0.0), cv::Scalar(255.0));
        cv::GaussianBlur(noise, first, cv::Size(0, 0), 2.0);
        cv::normalize(first, first, 0.0, 255.0, cv::NORM_MINMAX);
        const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(kSide * 0.45f, kSide * 0.55f), 2.0, 1.03);
        cv::warpAffine(first, second, turn, first.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    }
};

const Pair& Images() {
    static const Pair pair;
    return pair;
}

cv::Mat OpenCvFarneback(const cv::Mat& from, const cv::Mat& to) {
    cv::Mat flow;
    cv::calcOpticalFlowFarneback(from, to, flow, 0.5, 4, 31, 5, 7, 1.5, cv::OPTFLOW_FARNEBACK_GAUSSIAN);
    return flow;
}

void DenseFlowPair512BesideOpenCv(benchmark::State& state) {
    velmora::SetCpuDenseFlowMethod(velmora::CpuDenseFlowMethod::Parallel);
    const Pair& images = Images();
    cv::Mat forward, backward;
    const auto ours = [&] {
        if (!velmora::EstimateDenseFlowPair(images.first, images.second, forward, backward).ok())
            state.SkipWithError("the flow pair failed");
    };
    const auto bare = [&] {
        velmora::RunFlowDirections([&] { forward = OpenCvFarneback(images.first, images.second); },
                                   [&] { backward = OpenCvFarneback(images.second, images.first); },
                                   [] { return false; });
    };
    velmora::bench::SideBySide(state, ours, bare, "opencv_ms");
}
BENCHMARK(DenseFlowPair512BesideOpenCv)->Unit(benchmark::kMillisecond)->UseManualTime();

void DenseFlowForward512BesideOpenCv(benchmark::State& state) {
    velmora::SetCpuDenseFlowMethod(velmora::CpuDenseFlowMethod::Parallel);
    const Pair& images = Images();
    cv::Mat forward;
    const auto ours = [&] {
        if (!velmora::EstimateDenseFlow(images.first, images.second, forward).ok())
            state.SkipWithError("the forward flow failed");
    };
    const auto bare = [&] { forward = OpenCvFarneback(images.first, images.second); };
    velmora::bench::SideBySide(state, ours, bare, "opencv_ms");
}
BENCHMARK(DenseFlowForward512BesideOpenCv)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
