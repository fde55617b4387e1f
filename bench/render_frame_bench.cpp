// One certified final render of a frame with a synthetic face and a smile, through the renderer and
// the render exchange on the synthetic runtime, beside the bare work it cannot avoid: the same
// models run directly on the same inputs, one warp of the decoded face into its region of the frame
// and one blend of that region. Cases: cold (a fresh renderer on an unloaded runtime), warm (the
// next frame of a sequence), a replay of a frame already completed, a warm 2160p frame, and the warm
// 1080p frame with Detail Consistency Standard and Strong (the host serving the sequence's own frames
// to the neighbours it reads), to be read beside the default warm 1080p frame.
// Two baselines: "bare_ms" is the models, the warp and the blend ("ratio" = render / that);
// "bare_required_ms" adds the per-frame work every render needs whatever it does with the face:
// reading the host frame, cutting the model crops, copying the output into the host frame and the
// neutral decode ("ratio_required" = render / that). In the warm case the face moves between frames,
// so caches that hit only for a still face do not flatter the render. "ours_cores" and "bare_cores"
// are the cores each side kept busy (process CPU time over wall time). Besides these, every case
// reports the medians of the attempt's own stage timings, read back from the diagnostic log: the
// "render_hot_path_summary" fields (named as there, "..._ms"), "complete_total_ms" of the
// "render complete" line, "standard_edit_support_ms" of the paste's edit support line and
// "dense_flow_ms" of the attempt's "optical_flow" line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench/SideBySide.h"
#include "image/DecodedFaceWarpInternal.h"
#include "inference/LivePortraitRuntime.h"
#include "runtime/RuntimeLifecycle.h"
#include "tests/render/RenderAttemptTestSupport.h"
#include "tracking/LandmarkRefiner.h"
#include "tracking/YuNetFaceDetector.h"

namespace {

using velmora::native::ProductionRenderArguments;
using velmora::native::RenderRect;
using velmora::native::testing::FrameAtTime;
using velmora::native::testing::HostFrame;
using velmora::native::testing::LogLines;
using velmora::native::testing::Serve;
using velmora::native::testing::TestRenderer;

constexpr uint64_t kDecodedCacheBytes = 256ull * 1048576ull;
const std::map<std::string, double> kSmile = {{"smile", 1.0}};

// The synthetic models installed and approved once for the whole run; left in place at exit, as
// the process's scratch home is.
velmora::native::runtime::testing::InstalledSyntheticRuntime& Installed() {
    static auto* installed = new velmora::native::runtime::testing::InstalledSyntheticRuntime();
    return *installed;
}

// A grey frame with the white square the synthetic detector takes for a face: the detector sees the
// frame in a 640 x 640 letterbox, where a 96-pixel square centred on the anchor of cell 40 of its
// finest stride (8 pixels) is found with a score near 1. A small block beside the face, inside its
// working crop, carries the frame number, so that each frame of a sequence has content of its own.
struct FaceScene {
    HostFrame frame;
    int centreX = 0;
    int centreY = 0;
    int side = 0;

    FaceScene(int width, int height) : frame(width, height, 4, 0.25f) {
        const double scale = std::min(640.0 / width, 640.0 / height);
        const auto centre = [&](int extent) {
            const int pad = (640 - static_cast<int>(std::lround(scale * extent))) / 2;
            return static_cast<int>(std::lround((40 * 8 + 4 - pad) / scale));
        };
        homeX_ = centre(width);
        homeY_ = centre(height);
        centreX = homeX_;
        centreY = homeY_;
        side = static_cast<int>(std::lround(96.0 / scale));
        Draw(0);
    }
    void Mark(int64_t frameNumber) {
        const float value = 0.2f + 1e-5f * static_cast<float>(frameNumber % 10000);
        frame.Square(centreX - side, centreY, 8, value);
    }
    // The next frame of a sequence whose face drifts: it moves a few pixels each frame along a
    // small loop (about 1% of its side), and the numbered block moves with it.
    void Move(int64_t frameNumber) {
        frame.Square(centreX - side, centreY - side / 2, 2 * side, 0.25f);  // the old face and block
        Draw(frameNumber);
    }

private:
    void Draw(int64_t frameNumber) {
        static constexpr int kLoop[8][2] = {{0, 0}, {2, 0}, {4, 1}, {4, 3}, {2, 4}, {0, 4}, {-1, 3}, {-1, 1}};
        const int step = std::max(1, side / 100);
        centreX = homeX_ + step * kLoop[frameNumber % 8][0];
        centreY = homeY_ + step * kLoop[frameNumber % 8][1];
        frame.Square(centreX - side / 2, centreY - side / 2, side, 1.0f);
        Mark(frameNumber);
    }

public:
    ProductionRenderArguments Arguments(double time) const {
        ProductionRenderArguments arguments;
        arguments.time = time;
        arguments.renderWindow = RenderRect{0, 0, frame.width, frame.height};
        arguments.sourceFirstFrame = 0.0;
        arguments.sourceLastFrame = 1e6;
        arguments.sequential = true;
        return arguments;
    }
    // The face's working region: 2.3 face sides around its centre, in top-down rows.
    cv::Rect Region() const {
        const int extent = static_cast<int>(std::lround(2.3 * side));
        return {centreX - extent / 2, centreY - extent / 2, extent, extent};
    }

private:
    int homeX_ = 0;
    int homeY_ = 0;
};

// Appends the time since the previous lap to the named piece.
class Lap {
public:
    explicit Lap(std::map<std::string, std::vector<double>>& pieces) : pieces_(pieces) {}
    void operator()(const char* piece) {
        const auto now = std::chrono::steady_clock::now();
        pieces_[piece].push_back(std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }

private:
    std::map<std::string, std::vector<double>>& pieces_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The work a render cannot avoid, on models and inputs of its own: detection on the whole frame,
// landmarks on a 224 crop, source preparation on a 256 crop, the smile decode, the landmarks of the
// decoded face, one warp of the 512 decoded face into the face region and one blend there with a
// mask warped once beforehand. Then the per-frame work every render needs besides: reading the
// host frame (bottom-up RGBA) into a top-down RGB plate, cutting the 224 and 256 crops from it,
// the neutral decode, and copying the output plate back into a host frame.
class BareFrameWork {
public:
    // `pieces` receives the milliseconds of each piece of every run.
    BareFrameWork(const FaceScene& scene, std::map<std::string, std::vector<double>>& pieces)
        : scene_(scene), region_(scene.Region()), pieces_(pieces), hostOutput_(scene.frame) {
        const auto& folder = Installed().ModelDirectory();
        ok_ = detector_.Load(folder / "face_detection_yunet_2026may.onnx", velmora::FaceSelectionPolicy{}).ok() &&
              refiner_.Load(folder / velmora::kLandmarkModelFileName).ok() && runtime_.Load(folder).ok();
        ReadHostFrame();
        CutCrops();
        controls_.smile = 1.0;
        const double s = static_cast<double>(region_.width) / 512.0;
        toRegion_ = (cv::Mat_<double>(3, 3) << s, 0, 0, 0, s, 0, 0, 0, 1);
        const cv::Mat mask512(512, 512, CV_32FC1, const_cast<float*>(velmora::LivePortraitPasteBackMask512().data()));
        cv::warpPerspective(mask512, mask_, toRegion_, region_.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::subtract(cv::Scalar::all(1.0), mask_, inverseMask_);
        output_ = plate_.clone();
    }
    bool ok() const { return ok_; }

    bool operator()() {
        Lap lap(pieces_);
        const auto start = std::chrono::steady_clock::now();
        ReadHostFrame();
        lap("bare_read_host_ms");
        CutCrops();
        lap("bare_crops_ms");
        double requiredMs = Since(start);

        const auto models = std::chrono::steady_clock::now();
        const velmora::FloatRgbFrame frame{plate_.ptr<float>(), plate_.cols, plate_.rows,
                                           static_cast<int64_t>(plate_.cols) * 3};
        bool done = detector_.Detect(frame, faces_, nullptr).ok();
        lap("bare_detect_ms");
        done = done && refiner_.Refine(crop224_.ptr<float>(), landmarks_).ok();
        lap("bare_landmarks_ms");
        done = done && runtime_.PrepareSource(crop256_.ptr<float>(), source_, {}).ok();
        lap("bare_prepare_ms");
        done = done && runtime_.ApplyControlsAndDecode(source_, controls_, decoded_, {}).ok();
        lap("bare_decode_ms");
        if (!done || decoded_.size() != 512u * 512u * 3u) return false;
        landmarks512_.resize(landmarks_.size());
        for (size_t i = 0; i < landmarks_.size(); ++i) {
            landmarks512_[i] = {landmarks_[i].x * 512.0 / 224.0, landmarks_[i].y * 512.0 / 224.0};
        }
        done = refiner_.RefineGeneratedCrop(decoded_.data(), landmarks512_, refined_).ok();
        lap("bare_decoded_landmarks_ms");
        const cv::Mat face(512, 512, CV_32FC3, decoded_.data());
        cv::warpPerspective(face, warped_, toRegion_, region_.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        plate_.copyTo(output_);
        cv::blendLinear(plate_(region_), warped_, inverseMask_, mask_, blended_);
        blended_.copyTo(output_(region_));
        benchmark::DoNotOptimize(output_.data);
        lap("bare_warp_blend_ms");
        const double modelsMs = Since(models);

        const auto rest = std::chrono::steady_clock::now();
        done = done && runtime_.ApplyControlsAndDecode(source_, neutralControls_, neutral_, {}).ok();
        lap("bare_neutral_decode_ms");
        WriteHostFrame();
        lap("bare_output_copy_ms");
        requiredMs += Since(rest);
        // The two baselines of the run, reported as the medians of the pieces.
        pieces_["bare_ms"].push_back(modelsMs);
        pieces_["bare_required_ms"].push_back(modelsMs + requiredMs);
        return done;
    }

private:
    static double Since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

    // Top-down RGB of the host frame, whose rows count from the bottom.
    void ReadHostFrame() {
        const HostFrame& host = scene_.frame;
        plate_.create(host.height, host.width, CV_32FC3);
        for (int y = 0; y < host.height; ++y) {
            const float* from = host.pixels.data() + static_cast<size_t>(host.height - 1 - y) * host.width * 4;
            float* to = plate_.ptr<float>(y);
            for (int x = 0; x < host.width; ++x) {
                for (int c = 0; c < 3; ++c) to[x * 3 + c] = from[x * 4 + c];
            }
        }
    }
    void WriteHostFrame() {
        for (int y = 0; y < output_.rows; ++y) {
            const float* from = output_.ptr<float>(y);
            float* to = hostOutput_.pixels.data() + static_cast<size_t>(output_.rows - 1 - y) * output_.cols * 4;
            for (int x = 0; x < output_.cols; ++x) {
                for (int c = 0; c < 3; ++c) to[x * 4 + c] = from[x * 3 + c];
                to[x * 4 + 3] = 1.0f;
            }
        }
        benchmark::DoNotOptimize(hostOutput_.pixels.data());
    }
    void CutCrops() {
        crop224_ = Crop(224);
        crop256_ = Crop(256);
    }
    cv::Mat Crop(int size) const {
        cv::Mat crop;
        cv::resize(plate_(region_), crop, cv::Size(size, size), 0, 0, cv::INTER_AREA);
        return crop.isContinuous() ? crop : crop.clone();
    }

    const FaceScene& scene_;
    cv::Rect region_;
    std::map<std::string, std::vector<double>>& pieces_;
    HostFrame hostOutput_;
    bool ok_ = false;
    velmora::YuNetFaceDetector detector_;
    velmora::LandmarkRefiner refiner_;
    velmora::inference::LivePortraitRuntime runtime_;
    velmora::inference::VelmoraParameters controls_;
    velmora::inference::VelmoraParameters neutralControls_;
    cv::Mat plate_, crop224_, crop256_, toRegion_, mask_, inverseMask_, output_, warped_, blended_;
    std::vector<velmora::FaceDetection> faces_;
    std::vector<velmora::Point2d> landmarks_, landmarks512_, refined_;
    velmora::inference::PreparedSource source_;
    std::vector<float> decoded_, neutral_;
};

// The "key=value" fields of a line whose value is a number, after the line's fixed prefix.
std::map<std::string, double> NumericFields(const std::string& line) {
    std::map<std::string, double> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        const std::string value = word.substr(equals + 1);
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (!value.empty() && end == value.c_str() + value.size()) fields[word.substr(0, equals)] = number;
    }
    return fields;
}

// The stage breakdown of the renders since `log` was made, as medians over the attempts.
void ReportStages(benchmark::State& state, const LogLines& log) {
    std::map<std::string, std::vector<double>> stages;
    size_t summaries = 0;
    size_t coldProfiles = 0;
    size_t runtimeLoads = 0;
    size_t completedMisses = 0;
    for (const std::string& line : log.Lines()) {
        if (line.rfind("render_hot_path_summary ", 0) == 0) {
            ++summaries;
            coldProfiles += line.find(" cold=true") != std::string::npos ? 1 : 0;
            for (const auto& [key, value] : NumericFields(line)) {
                if (key.size() > 3 && key.compare(key.size() - 3, 3, "_ms") == 0) stages[key].push_back(value);
            }
        } else if (line.rfind("render complete ", 0) == 0) {
            const auto fields = NumericFields(line);
            if (const auto total = fields.find("total_elapsed_ms"); total != fields.end()) {
                stages["complete_total_ms"].push_back(total->second);
            }
        } else if (line.rfind("render standard_edit_support ", 0) == 0) {
            // The paste's edit support, dense flow included: outside the summary's stages.
            const auto fields = NumericFields(line);
            if (const auto elapsed = fields.find("elapsed_ms"); elapsed != fields.end()) {
                stages["standard_edit_support_ms"].push_back(elapsed->second);
            }
        } else if (line.rfind("optical_flow ", 0) == 0) {
            // Every dense flow pair of the attempt, whichever stage asked for it.
            const auto fields = NumericFields(line);
            if (const auto elapsed = fields.find("elapsed_ms"); elapsed != fields.end()) {
                stages["dense_flow_ms"].push_back(elapsed->second);
            }
        } else if (line.rfind("optical_flow_ms=", 0) == 0) {
            // The UHD reprojection's own timings, prefixed "uhd_".
            for (const auto& [key, value] : NumericFields(line)) {
                if (key.size() > 3 && key.compare(key.size() - 3, 3, "_ms") == 0) stages["uhd_" + key].push_back(value);
            }
        } else if (line.rfind("render stage=completed-result-cache event=miss", 0) == 0) {
            ++completedMisses;
        } else if (line.rfind("runtime loading complete ", 0) == 0) {
            ++runtimeLoads;
        }
    }
    for (const auto& [key, values] : stages) state.counters[key] = velmora::bench::Median(values);
    state.counters["attempts"] = static_cast<double>(summaries);
    // The summary's "cold": the first dispatch of a decoder profile in this process.
    state.counters["cold_profile_attempts"] = static_cast<double>(coldProfiles);
    state.counters["runtime_loads"] = static_cast<double>(runtimeLoads);
    state.counters["completed_misses"] = static_cast<double>(completedMisses);
}

std::unique_ptr<TestRenderer> CertifiedRenderer() {
    auto renderer = std::make_unique<TestRenderer>();
    renderer->InitializeProcessingCaches(kDecodedCacheBytes);
    renderer->Certify();
    return renderer;
}

// The controls of a case: the smile, with Detail Consistency (and the Temporal Stabilize it needs)
// at the given mode.
std::map<std::string, double> Controls(int detailConsistency) {
    std::map<std::string, double> controls = kSmile;
    if (detailConsistency != 0) {
        controls["temporal_stabilize"] = 1.0;
        controls["detail_consistency"] = static_cast<double>(detailConsistency);
    }
    return controls;
}

// The frames of the drifting sequence around the rendered one, for the neighbours that detail
// consistency asks the host for: each drawn once as the scene draws that frame number.
class SceneFrames {
public:
    SceneFrames(int width, int height) : width_(width), height_(height) {}
    HostFrame* At(double time) {
        const auto number = static_cast<int64_t>(std::llround(time));
        auto found = frames_.find(number);
        if (found == frames_.end()) {
            FaceScene scene(width_, height_);
            if (number != 0) scene.Move(number);
            found = frames_.emplace(number, std::make_unique<HostFrame>(scene.frame)).first;
        }
        return found->second.get();
    }

private:
    int width_;
    int height_;
    std::map<int64_t, std::unique_ptr<HostFrame>> frames_;
};

// Renders one frame; false (and the benchmark stopped with the reason) when the render failed.
// With `frames`, the host serves each neighbour time its own frame of the sequence.
bool Render(benchmark::State& state, TestRenderer& renderer, FaceScene& scene, HostFrame& output, double time,
            int detailConsistency = 0, SceneFrames* frames = nullptr) {
    FrameAtTime frameAt;
    if (frames != nullptr) {
        frameAt = [frames, time](double at) { return at == time ? nullptr : frames->At(at); };
    }
    const auto served =
        Serve(renderer, scene.Arguments(time), scene.frame, output, Controls(detailConsistency), {}, frameAt);
    if (served.status.ok()) return true;
    state.SkipWithError(("render failed: " + served.status.message).c_str());
    return false;
}

enum class Case { Cold, Warm, Replay };

// The bare models of `scene`, or null (and the benchmark stopped) when they did not load.
std::unique_ptr<BareFrameWork> LoadBare(benchmark::State& state, const FaceScene& scene,
                                        std::map<std::string, std::vector<double>>& pieces) {
    auto bare = std::make_unique<BareFrameWork>(scene, pieces);
    if (bare->ok()) return bare;
    state.SkipWithError("the synthetic models did not load for the bare run");
    return nullptr;
}

// Unloads every runtime and the ONNX Runtime environment with it, as when the host unloads the
// plug-in; sessions of the bare run must not outlive it.
void UnloadRuntimes() {
    velmora::native::runtime::ShutdownRuntimeOwnership();
    velmora::native::runtime::OpenRuntimeAdmission();
}

// `detailConsistency` 1 or 2 renders with Detail Consistency Standard or Strong (warm case only), the
// neighbours served as the frames of the sequence.
void RenderFrame(benchmark::State& state, Case which, int width, int height, int detailConsistency = 0) {
    Installed();
    UnloadRuntimes();
    FaceScene scene(width, height);
    SceneFrames sceneFrames(width, height);
    SceneFrames* frames = detailConsistency != 0 ? &sceneFrames : nullptr;
    HostFrame output(width, height, 4, 0.0f);
    std::map<std::string, std::vector<double>> barePieces;
    std::unique_ptr<BareFrameWork> bare = LoadBare(state, scene, barePieces);
    if (!bare) return;
    std::unique_ptr<TestRenderer> renderer = CertifiedRenderer();
    int64_t frameNumber = 0;
    bool failed = false;
    // The first frame loads the runtime and leaves the caches as a sequence's first frame does.
    if (which != Case::Cold && !Render(state, *renderer, scene, output, 0.0, detailConsistency, frames)) return;

    int prepared = 0;
    const auto prepare = [&] {
        // The second preparation comes after the untimed warm-up pair: its pieces do not count.
        if (++prepared == 2) barePieces.clear();
        if (which == Case::Cold) {
            // A fresh renderer on an unloaded runtime; the bare models load again, untimed.
            renderer.reset();
            bare.reset();
            UnloadRuntimes();
            renderer = CertifiedRenderer();
            bare = LoadBare(state, scene, barePieces);
            failed = failed || !bare;
        } else if (which == Case::Warm) {
            scene.Move(++frameNumber);
            // The host has its frames ready: drawing them is no part of the render.
            if (frames != nullptr) {
                for (int64_t near = frameNumber - 2; near <= frameNumber + 2; ++near)
                    frames->At(static_cast<double>(near));
            }
        }
    };
    const auto ours = [&] {
        if (!failed) {
            failed =
                !Render(state, *renderer, scene, output, static_cast<double>(frameNumber), detailConsistency, frames);
        }
    };
    const auto work = [&] {
        if (!failed && !(*bare)()) {
            failed = true;
            state.SkipWithError("the bare run failed");
        }
    };
    const LogLines log;
    velmora::bench::SideBySidePrepared(state, prepare, ours, work, "bare_total_ms");
    ReportStages(state, log);
    for (const auto& [piece, values] : barePieces) state.counters[piece] = velmora::bench::Median(values);
    if (state.counters.count("ours_ms") != 0 && !barePieces["bare_ms"].empty()) {
        const double oursMs = state.counters["ours_ms"];
        const double modelsMs = state.counters["bare_ms"];
        const double requiredMs = state.counters["bare_required_ms"];
        state.counters["ratio"] = modelsMs > 0.0 ? oursMs / modelsMs : 0.0;
        state.counters["ratio_required"] = requiredMs > 0.0 ? oursMs / requiredMs : 0.0;
    }
    renderer.reset();
    bare.reset();
    UnloadRuntimes();
}

void RenderFrameCold1080p(benchmark::State& state) { RenderFrame(state, Case::Cold, 1920, 1080); }
void RenderFrameWarm1080p(benchmark::State& state) { RenderFrame(state, Case::Warm, 1920, 1080); }
void RenderFrameReplay1080p(benchmark::State& state) { RenderFrame(state, Case::Replay, 1920, 1080); }
void RenderFrameWarm2160p(benchmark::State& state) { RenderFrame(state, Case::Warm, 3840, 2160); }
// The warm 1080p frame again with Detail Consistency, beside the default one above.
void RenderFrameWarm1080pDetailStandard(benchmark::State& state) { RenderFrame(state, Case::Warm, 1920, 1080, 1); }
void RenderFrameWarm1080pDetailStrong(benchmark::State& state) { RenderFrame(state, Case::Warm, 1920, 1080, 2); }

BENCHMARK(RenderFrameCold1080p)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(RenderFrameWarm1080p)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(RenderFrameReplay1080p)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(RenderFrameWarm2160p)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(RenderFrameWarm1080pDetailStandard)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(RenderFrameWarm1080pDetailStrong)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
