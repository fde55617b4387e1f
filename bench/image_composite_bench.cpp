// Paste-back of a 512 decoded face into a 1080p plate and plate grain synthesis, beside a plain
// OpenCV warp plus alpha blend of the same region as the baseline. The "...Beside..." cases run
// two calls in one loop and report their ratio as "ratio".
#include <array>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench/SideBySide.h"
#include "image/DecodedFaceWarpInternal.h"
#include "image/FaceCompositor.h"
#include "image/OriginalSourceWarp.h"
#include "image/PlateGrain.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFace = 512;

const cv::Mat& Plate() {
    static const cv::Mat plate = [] {
        cv::Mat m(kHeight, kWidth, CV_32FC3);
        cv::randu(m, cv::Scalar::all(0.1), cv::Scalar::all(0.9));
        cv::GaussianBlur(m, m, {7, 7}, 2.0);
        return m;
    }();
    return plate;
}

const std::vector<float>& Decoded() {
    static const std::vector<float> face = [] {
        cv::Mat m(kFace, kFace, CV_32FC3);
        cv::randu(m, cv::Scalar::all(0.2), cv::Scalar::all(0.8));
        cv::GaussianBlur(m, m, {5, 5}, 1.5);
        return std::vector<float>(m.ptr<float>(0), m.ptr<float>(0) + m.total() * 3);
    }();
    return face;
}

// A face crop of `extent` frame pixels turned by 0.08 radians, its centre at (cx, cy).
velmora::CropTransform TurnedCrop(double extent, double cx, double cy) {
    const double angle = 0.08;
    const double s = extent / 512.0;
    const double c = std::cos(angle) * s;
    const double n = std::sin(angle) * s;
    const double ox = cx - (c * 256.0 - n * 256.0);
    const double oy = cy - (n * 256.0 + c * 256.0);
    velmora::CropTransform crop;
    crop.cropToImage = {c, -n, ox, n, c, oy, 0, 0, 1};
    const double det = c * c + n * n;
    crop.imageToCrop = {c / det, n / det, -(c * ox + n * oy) / det, -n / det, c / det, (n * ox - c * oy) / det, 0,
                        0,       1};
    crop.extent = extent;
    crop.size = 512;
    crop.centre = {cx, cy};
    return crop;
}

// A face crop of 560 frame pixels, slightly rotated, near the frame centre.
velmora::CropTransform Crop() { return TurnedCrop(560.0, 980.0, 530.0); }

velmora::native::FaceCompositeRequest Request(cv::Mat& output) {
    velmora::native::FaceCompositeRequest request;
    request.decoded = Decoded();
    request.decodedSize = kFace;
    request.crop = Crop();
    const cv::Mat& plate = Plate();
    request.source = {plate.ptr<float>(0), plate.cols, plate.rows, 3, plate.cols * 3, false};
    request.output = {output.ptr<float>(0), output.cols, output.rows, 3, output.cols * 3};
    request.outputWindow = {0, 0, kWidth, kHeight};
    request.amount = 1.0;
    request.encoding = velmora::HostEncoding::Srgb;
    return request;
}

void CompositeDecodedFaceCachedMask(benchmark::State& state) {
    cv::Mat output = Plate().clone();
    const velmora::native::FaceCompositeRequest request = Request(output);
    velmora::WarpedMaskCache cache(16u << 20);
    for (auto _ : state) {
        const velmora::Status status = velmora::native::CompositeDecodedFace(request, cache);
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(output.data);
    }
}
BENCHMARK(CompositeDecodedFaceCachedMask)->Unit(benchmark::kMillisecond)->UseRealTime();

void CompositeDecodedFaceColdMask(benchmark::State& state) {
    cv::Mat output = Plate().clone();
    const velmora::native::FaceCompositeRequest request = Request(output);
    for (auto _ : state) {
        velmora::WarpedMaskCache cache(16u << 20);
        const velmora::Status status = velmora::native::CompositeDecodedFace(request, cache);
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(output.data);
    }
}
BENCHMARK(CompositeDecodedFaceColdMask)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a bilinear warp of the face into the ROI and one linear blend with the mask warped once
// beforehand, as the composite's cached mask is.
class BareWarpAndBlend {
public:
    BareWarpAndBlend()
        : face_(kFace, kFace, CV_32FC3, const_cast<float*>(Decoded().data())),
          mask512_(512, 512, CV_32FC1, const_cast<float*>(velmora::LivePortraitPasteBackMask512().data())),
          output_(Plate().clone()) {
        toRoi_ = Crop().cropToImage;
        toRoi_[2] -= roi_.x;
        toRoi_[5] -= roi_.y;
        const cv::Mat matrix(3, 3, CV_64F, toRoi_.data());
        cv::warpPerspective(mask512_, warpedMask_, matrix, roi_.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::subtract(cv::Scalar::all(1.0), warpedMask_, inverseMask_);
    }

    void operator()() {
        const cv::Mat matrix(3, 3, CV_64F, toRoi_.data());
        cv::warpPerspective(face_, warpedFace_, matrix, roi_.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::blendLinear(Plate()(roi_), warpedFace_, inverseMask_, warpedMask_, blended_);
        blended_.copyTo(output_(roi_));
        benchmark::DoNotOptimize(output_.data);
    }

private:
    const cv::Rect roi_{690, 240, 620, 620};
    cv::Mat face_, mask512_, output_;
    std::array<double, 9> toRoi_{};
    cv::Mat warpedFace_, warpedMask_, inverseMask_, blended_;
};

// The original-source warp of a paste-back whose working crop (1488 frame pixels, slightly rotated)
// is taller than the frame: a six-channel field that keeps the plate except in a face ellipse, where
// it pulls from a smooth offset with a little additive colour.
// The same warp with the photographic reference that a partly supported paste blends toward
// (state.range(0) 1) or without it (0).
void WarpOriginalSourceFaceField(benchmark::State& state) {
    constexpr int kSide = velmora::kWarpFieldSide;
    static const std::vector<float> field = [] {
        std::vector<float> f(velmora::kWarpFieldSixChannels, 0.0f);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                float* r = f.data() + (static_cast<size_t>(y) * kSide + x) * 6;
                r[2] = 1.0f;
                const double ex = (x - 256.0) / 150.0;
                const double ey = (y - 280.0) / 190.0;
                const double inside = 1.0 - (ex * ex + ey * ey);
                if (inside <= 0.0) continue;
                r[0] = static_cast<float>(3.0 * inside * std::sin(y * 0.05));
                r[1] = static_cast<float>(2.0 * inside * std::cos(x * 0.04));
                for (int k = 3; k < 6; ++k) r[k] = static_cast<float>(0.02 * inside);
            }
        }
        return f;
    }();
    const velmora::CropTransform crop = TurnedCrop(1488.0, kWidth / 2.0, kHeight / 2.0);
    const cv::Mat& plate = Plate();
    const velmora::FloatImageView plateView{plate.ptr<float>(0), plate.cols, plate.rows, 3, plate.cols * 3, false};
    const int roiX = 200;
    cv::Mat out(kHeight, kWidth - 2 * roiX, CV_32FC3);
    cv::Mat reference(out.size(), CV_32FC3);
    const velmora::MutableFloatImageView outView{out.ptr<float>(0), out.cols, out.rows, 3, out.cols * 3};
    const velmora::MutableFloatImageView referenceView{reference.ptr<float>(0), reference.cols, reference.rows, 3,
                                                       reference.cols * 3};
    const velmora::MutableFloatImageView* wanted = state.range(0) != 0 ? &referenceView : nullptr;
    for (auto _ : state) {
        const velmora::Status status = velmora::WarpOriginalSourceRoi(
            plateView, crop, roiX, 0, field, {}, 1488, velmora::HostEncoding::Srgb, outView, {}, wanted, nullptr);
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(WarpOriginalSourceFaceField)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenCvWarpAndAlphaBlend(benchmark::State& state) {
    BareWarpAndBlend bare;
    for (auto _ : state) bare();
}
BENCHMARK(OpenCvWarpAndAlphaBlend)->Unit(benchmark::kMillisecond)->UseRealTime();

void SynthesizeGrainForTheFace(benchmark::State& state) {
    velmora::PlateNoiseModel model;
    model.valid = true;
    model.grainSize = 0.8f;
    model.channelMix[1][0] = 0.4f;
    model.channelMix[1][1] = 0.9165f;
    cv::Mat grain;
    for (auto _ : state) {
        const velmora::Status status = velmora::SynthesizePlateGrain(velmora::PlateGrainSeed("bench", 1.0), model,
                                                                     cv::Rect(690, 240, 620, 620), grain);
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(grain.data);
    }
}
BENCHMARK(SynthesizeGrainForTheFace)->Unit(benchmark::kMillisecond)->UseRealTime();

void EstimatePlateNoise1080p(benchmark::State& state) {
    velmora::PlateNoiseModel model;
    for (auto _ : state) {
        const velmora::Status status = velmora::EstimatePlateNoise(Plate(), {}, model);
        if (!status.ok()) state.SkipWithError(status.message.c_str());
        benchmark::DoNotOptimize(model.blockCount);
    }
}
BENCHMARK(EstimatePlateNoise1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Side by side in one loop. The cached-mask composite beside the bare warp-and-blend of the same
// ROI ("ratio" = composite / bare), and beside its own cold-mask path ("ratio" = cached / cold,
// below 1 when the cache pays). The "warp_ms", "lookup_ms" and "blend_ms" counters are the
// composite's own stage timings of its last run.
void CompositeCachedMaskBesideBareWarpAndBlend(benchmark::State& state) {
    cv::Mat output = Plate().clone();
    const velmora::native::FaceCompositeRequest request = Request(output);
    velmora::WarpedMaskCache cache(16u << 20);
    velmora::native::FaceCompositeDiagnostics diagnostics;
    BareWarpAndBlend bare;
    velmora::bench::SideBySide(
        state,
        [&] {
            const velmora::Status status = velmora::native::CompositeDecodedFace(request, cache, &diagnostics);
            if (!status.ok()) state.SkipWithError(status.message.c_str());
            benchmark::DoNotOptimize(output.data);
        },
        [&] { bare(); });
    state.counters["warp_ms"] = diagnostics.decoded_warp_ms;
    state.counters["lookup_ms"] = diagnostics.mask_lookup_ms;
    state.counters["blend_ms"] = diagnostics.blend_ms;
}
BENCHMARK(CompositeCachedMaskBesideBareWarpAndBlend)->Unit(benchmark::kMillisecond)->UseManualTime();

void CompositeCachedMaskBesideColdMask(benchmark::State& state) {
    cv::Mat output = Plate().clone();
    const velmora::native::FaceCompositeRequest request = Request(output);
    velmora::WarpedMaskCache cache(16u << 20);
    velmora::bench::SideBySide(
        state,
        [&] {
            const velmora::Status status = velmora::native::CompositeDecodedFace(request, cache);
            if (!status.ok()) state.SkipWithError(status.message.c_str());
            benchmark::DoNotOptimize(output.data);
        },
        [&] {
            velmora::WarpedMaskCache cold(16u << 20);
            const velmora::Status status = velmora::native::CompositeDecodedFace(request, cold);
            if (!status.ok()) state.SkipWithError(status.message.c_str());
            benchmark::DoNotOptimize(output.data);
        },
        "cold_ms");
}
BENCHMARK(CompositeCachedMaskBesideColdMask)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
