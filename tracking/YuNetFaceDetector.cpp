/*
 * Detects faces by fitting an RGB frame into a square BGR tensor, running the YuNet graph through
 * ONNX Runtime and turning its outputs back into boxes in frame pixels. The workspace resamples
 * and pads the image and keeps the scale and padding, which the decoder needs to undo the fit.
 * Decoded boxes are filtered by score, sorted, cut to a maximum number and thinned by overlap. A
 * model must be loaded before detection, and one mutex per detector covers both, so session,
 * policy and workspace do not change during a run. Most failures come back as a Status, with
 * exceptions from the graph run caught and classified.
 */
#include "tracking/YuNetFaceDetector.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "install/ModelIntegrity.h"
#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/InferenceSession.h"
#include "runtime/InferenceTermination.h"
#include "runtime/ProviderResolution.h"
#include "tracking/GraphSessionInternal.h"

namespace velmora {
namespace {

constexpr int32_t kSide = kDetectorInputSize;
// Values in one colour plane. The tensor holds three such planes back to back, in the order blue,
// green, red.
constexpr size_t kPlane = static_cast<size_t>(kSide) * static_cast<size_t>(kSide);
constexpr size_t kTensorValues = 3 * kPlane;
constexpr int32_t kMaximumTopK = 8400;  // anchors of the graph: 6400 + 1600 + 400
// Counted in resized output pixels, not source pixels: 65536 equals a 256 by 256 image. Smaller
// images are resampled on the calling thread.
constexpr int32_t kParallelPixels = 65536;
constexpr std::array<int32_t, 3> kStrides = {8, 16, 32};
// The order carries meaning: for output k, k % 3 selects the stride and k / 3 the kind of value.
// Output 7 is bbox_16, with stride 16 and 4 values per anchor. Reordering the names breaks both
// the size check and the decoder.
constexpr std::array<const char*, 12> kOutputNames = {"cls_8",  "cls_16",  "cls_32",  "obj_8", "obj_16", "obj_32",
                                                      "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"};
constexpr std::array<size_t, 4> kValuesPerAnchor = {1, 1, 4, 10};  // cls, obj, bbox, kps
const char* const kInputName = "input";

const char* const kMovedFrom = "YuNet detector has been moved from";

// For each output index, a run of source samples and their weights. Rows of weights are taps wide,
// but only the first count entries of a row are meant to be read.
struct AreaAxis {
    std::vector<int32_t> first;
    std::vector<int32_t> count;
    std::vector<float> weights;  // taps per output index, row-major
    int32_t taps = 0;
};

// Builds weights for shrinking by area: each output sample averages the source interval it covers.
// At scale 0.4, output 1 covers 2.5 to 5.0, so samples 2, 3 and 4 overlap it by 0.5, 1 and 1 and
// get the weights 0.2, 0.4 and 0.4.
AreaAxis BuildAreaAxis(int32_t sourceLength, int32_t outputLength, double scale) {
    AreaAxis axis;
    // An interval of length 1 / scale can touch one cell more than its rounded-up length when it
    // starts inside a cell. The extra room keeps each run within its row of weights.
    axis.taps = static_cast<int32_t>(std::ceil(1.0 / scale)) + 2;
    axis.first.assign(static_cast<size_t>(outputLength), 0);
    axis.count.assign(static_cast<size_t>(outputLength), 0);
    axis.weights.assign(static_cast<size_t>(outputLength) * static_cast<size_t>(axis.taps), 0.0f);
    const double n = static_cast<double>(sourceLength);
    std::vector<double> raw(static_cast<size_t>(axis.taps));
    for (int32_t i = 0; i < outputLength; ++i) {
        const double lo = std::max(i / scale, 0.0);
        const double hi = std::min((i + 1) / scale, n);
        float* weights = axis.weights.data() + static_cast<size_t>(i) * static_cast<size_t>(axis.taps);
        // An output sample without any source interval takes the last source sample at full
        // weight, so each index still has a usable entry.
        if (!(hi > lo)) {
            axis.first[i] = sourceLength - 1;
            axis.count[i] = 1;
            weights[0] = 1.0f;
            continue;
        }
        const int32_t first = std::clamp(static_cast<int32_t>(std::floor(lo)), 0, sourceLength - 1);
        const int32_t c = static_cast<int32_t>(std::ceil(hi));
        const int32_t last = c > sourceLength ? sourceLength - 1 : c - 1;
        int32_t count = first < c ? last - first + 1 : 1;
        count = std::min(count, axis.taps);
        double sum = 0.0;
        for (int32_t j = 0; j < count; ++j) {
            const double cellLo = static_cast<double>(first + j);
            // Length of the part of this source cell that lies inside the interval from lo to hi.
            raw[j] = std::max(0.0, std::min(cellLo + 1.0, hi) - std::max(cellLo, lo));
            sum += raw[j];
        }
        axis.first[i] = first;
        axis.count[i] = count;
        if (sum > 0.0) {
            // Dividing by the actual sum makes the weights add up to one even where the interval
            // was cut at the source end, so brightness does not drop at the border.
            for (int32_t j = 0; j < count; ++j) weights[j] = static_cast<float>(raw[j] / sum);
        } else {
            weights[0] = 1.0f;
        }
    }
    return axis;
}

struct BilinearAxis {
    std::vector<int32_t> left;
    std::vector<int32_t> right;
    std::vector<float> fraction;
};

// Builds sample pairs for enlarging, with pixel centres aligned. At scale 2, output 3 maps to
// source position 1.25 and blends samples 1 and 2 with fraction 0.25. At scale 1 the fractions are
// zero and the image is copied. Both indices are clamped to the source range.
BilinearAxis BuildBilinearAxis(int32_t sourceLength, int32_t outputLength, double scale) {
    BilinearAxis axis;
    axis.left.resize(static_cast<size_t>(outputLength));
    axis.right.resize(static_cast<size_t>(outputLength));
    axis.fraction.resize(static_cast<size_t>(outputLength));
    for (int32_t d = 0; d < outputLength; ++d) {
        const double s = (d + 0.5) / scale - 0.5;
        const double floored = std::floor(s);
        const int32_t left = std::clamp(static_cast<int32_t>(floored), 0, sourceLength - 1);
        axis.left[d] = left;
        axis.right[d] = std::min(left + 1, sourceLength - 1);
        axis.fraction[d] = static_cast<float>(s - floored);
    }
    return axis;
}

// Clamped to [0, 1] (a NaN gives 0) and scaled to the network's 0..255 range.
inline float NetworkValue(float v) { return (v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f) * 255.0f; }

// rowStride counts floats, three per pixel, and may exceed the row width when rows carry padding.
// The product is taken in 64 bits so that a large width cannot overflow it.
bool ValidFrame(const FloatRgbFrame& frame) {
    return frame.pixels != nullptr && frame.width >= 1 && frame.height >= 1 &&
           frame.rowStride >= 3 * static_cast<int64_t>(frame.width);
}

// Mapping returns a reference, so a workspace without an Impl needs an object that outlives the
// call.
const YuNetLetterboxMapping& ZeroMapping() {
    static const YuNetLetterboxMapping zero{};
    return zero;
}

bool AllFinite(const FaceDetection& d) {
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.width) || !std::isfinite(d.height) ||
        !std::isfinite(d.score)) {
        return false;
    }
    for (const Point2d& p : d.keypoints) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    }
    return true;
}

// Two 10 by 10 boxes shifted by 5 along one axis share 50 of 150, which gives about 0.33. The
// small term in the divisor avoids 0 / 0 for boxes without area.
double Iou(const FaceDetection& a, const FaceDetection& b) {
    const double w = std::max(0.0, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
    const double h = std::max(0.0, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
    const double inter = w * h;
    return inter / (a.width * a.height + b.width * b.height - inter + 1e-12);
}

std::string ThresholdText(double threshold) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", threshold);
    return text;
}

}  // namespace

// ---- Workspace --------------------------------------------------------------------------------

struct YuNetPreprocessWorkspace::Impl {
    std::vector<float> tensor;
    BilinearAxis bilinearColumns;
    BilinearAxis bilinearRows;
    AreaAxis areaColumns;
    AreaAxis areaRows;
    // Describes the last prepared frame. Prepare first compares it with the new geometry, then
    // replaces it; ResampleRows and the decoder read it afterwards.
    YuNetLetterboxMapping mapping;
    int32_t keyWidth = 0;
    int32_t keyHeight = 0;
    bool haveTables = false;
    YuNetPreprocessStatistics statistics;

    Status Prepare(const FloatRgbFrame& frame);
    void ResampleRows(const FloatRgbFrame& frame, int32_t begin, int32_t end);
};

// Fills output rows begin to end of the image rectangle and leaves the padding alone. Calls with
// separate row ranges may run at the same time, because they share only the tables and mapping for
// reading and write to different parts of the tensor.
void YuNetPreprocessWorkspace::Impl::ResampleRows(const FloatRgbFrame& frame, int32_t begin, int32_t end) {
    const int32_t rw = mapping.resizedWidth;
    float* blue = tensor.data();
    float* green = blue + kPlane;
    float* red = green + kPlane;
    // Must agree with the table choice in Prepare, which empties the pair of tables it does not
    // build. A scale of exactly 1 belongs to the bilinear side in both places.
    const bool area = mapping.scale < 1.0;
    // One scratch row per thread, so parallel workers do not overwrite each other and the memory
    // is reused from call to call.
    thread_local std::vector<float> rowBuffer;
    if (area) rowBuffer.resize(3 * static_cast<size_t>(frame.width));
    for (int32_t oy = begin; oy < end; ++oy) {
        // Offset of the row's first image pixel within a plane. The same offset serves all three
        // planes.
        const size_t base = static_cast<size_t>(mapping.padY + oy) * kSide + static_cast<size_t>(mapping.padX);
        if (!area) {
            const float fy = bilinearRows.fraction[oy];
            const float* top = frame.pixels + static_cast<int64_t>(bilinearRows.left[oy]) * frame.rowStride;
            const float* bottom = frame.pixels + static_cast<int64_t>(bilinearRows.right[oy]) * frame.rowStride;
            for (int32_t ox = 0; ox < rw; ++ox) {
                const float fx = bilinearColumns.fraction[ox];
                const int32_t l = 3 * bilinearColumns.left[ox];
                const int32_t r = 3 * bilinearColumns.right[ox];
                float value[3];
                for (int ch = 0; ch < 3; ++ch) {
                    const float upper = top[l + ch] * (1.0f - fx) + top[r + ch] * fx;
                    const float lower = bottom[l + ch] * (1.0f - fx) + bottom[r + ch] * fx;
                    value[ch] = upper * (1.0f - fy) + lower * fy;
                }
                // The source is interleaved RGB and the tensor is planar BGR, so channel 0 goes to
                // the last plane.
                red[base + ox] = NetworkValue(value[0]);
                green[base + ox] = NetworkValue(value[1]);
                blue[base + ox] = NetworkValue(value[2]);
            }
            continue;
        }
        const size_t rowValues = 3 * static_cast<size_t>(frame.width);
        const int32_t rowTaps = areaRows.count[oy];
        const float* rowWeights = areaRows.weights.data() + static_cast<size_t>(oy) * areaRows.taps;
        if (rowTaps == 0) {
            std::fill(rowBuffer.begin(), rowBuffer.end(), 0.0f);
        }
        for (int32_t j = 0; j < rowTaps; ++j) {
            const float* source = frame.pixels + static_cast<int64_t>(areaRows.first[oy] + j) * frame.rowStride;
            const float w = rowWeights[j];
            // The first tap overwrites the buffer and later taps add to it, so values left from
            // the previous output row do not leak in.
            if (j == 0) {
                for (size_t k = 0; k < rowValues; ++k) rowBuffer[k] = w * source[k];
            } else {
                for (size_t k = 0; k < rowValues; ++k) rowBuffer[k] += w * source[k];
            }
        }
        // The second pass averages the collapsed row along its width. Splitting the area filter by
        // axis costs the sum of the two tap counts rather than their product.
        for (int32_t ox = 0; ox < rw; ++ox) {
            const int32_t taps = areaColumns.count[ox];
            const float* weights = areaColumns.weights.data() + static_cast<size_t>(ox) * areaColumns.taps;
            float value[3] = {0.0f, 0.0f, 0.0f};
            for (int32_t j = 0; j < taps; ++j) {
                const float* px = rowBuffer.data() + 3 * static_cast<size_t>(areaColumns.first[ox] + j);
                for (int ch = 0; ch < 3; ++ch) value[ch] += weights[j] * px[ch];
            }
            red[base + ox] = NetworkValue(value[0]);
            green[base + ox] = NetworkValue(value[1]);
            blue[base + ox] = NetworkValue(value[2]);
        }
    }
}

// Fits the frame into the square with its aspect ratio kept, enlarging small frames as well. For a
// side of 640, a 1920 by 1080 frame gets a scale of 1/3, a 640 by 360 image and padding of 140
// rows above and below.
Status YuNetPreprocessWorkspace::Impl::Prepare(const FloatRgbFrame& frame) {
    const int32_t w = frame.width;
    const int32_t h = frame.height;
    const double scale = std::min(static_cast<double>(kSide) / w, static_cast<double>(kSide) / h);
    // A very long, thin frame could round to zero here. For a side of 640, a 2000 by 1 frame has a
    // scaled height of 0.32, which is raised to 1.
    const int32_t rw = std::max<int32_t>(1, static_cast<int32_t>(std::lround(scale * w)));
    const int32_t rh = std::max<int32_t>(1, static_cast<int32_t>(std::lround(scale * h)));
    // When the free space is odd, the halved value rounds down and the extra column or row falls
    // on the right or bottom.
    const int32_t padX = (kSide - rw) / 2;
    const int32_t padY = (kSide - rh) / 2;

    const size_t capacityBefore = tensor.capacity();
    tensor.resize(kTensorValues);
    // Counts real allocations only: once the buffer has its full size, later frames reuse it and
    // the counter stands still.
    if (tensor.capacity() != capacityBefore) ++statistics.bufferAllocations;
    statistics.tensorCapacity = tensor.capacity();

    // Padding: everything outside the image rectangle, in each plane.
    for (int p = 0; p < 3; ++p) {
        float* plane = tensor.data() + static_cast<size_t>(p) * kPlane;
        // The padding is cleared for each frame, because an earlier frame of another shape may
        // have left image values there. The image rectangle is skipped, since ResampleRows writes
        // each pixel of it.
        std::fill(plane, plane + static_cast<size_t>(padY) * kSide, 0.0f);
        std::fill(plane + static_cast<size_t>(padY + rh) * kSide, plane + kPlane, 0.0f);
        for (int32_t row = padY; row < padY + rh; ++row) {
            float* line = plane + static_cast<size_t>(row) * kSide;
            std::fill(line, line + padX, 0.0f);
            std::fill(line + padX + rw, line + kSide, 0.0f);
        }
    }
    statistics.paddedValues = 3 * (kPlane - static_cast<uint64_t>(rw) * static_cast<uint64_t>(rh));
    statistics.resampledValues = 3 * static_cast<uint64_t>(rw) * static_cast<uint64_t>(rh);

    // The tables depend on geometry and not on pixel values, so a sequence of equally sized frames
    // builds them once. This test needs the mapping of the previous call and therefore has to come
    // before the assignment below.
    const bool rebuild = !haveTables || keyWidth != w || keyHeight != h || mapping.scale != scale ||
                         mapping.resizedWidth != rw || mapping.resizedHeight != rh;
    if (rebuild) {
        if (scale >= 1.0) {
            bilinearColumns = BuildBilinearAxis(w, rw, scale);
            bilinearRows = BuildBilinearAxis(h, rh, scale);
            areaColumns = AreaAxis{};
            areaRows = AreaAxis{};
        } else {
            areaColumns = BuildAreaAxis(w, rw, scale);
            areaRows = BuildAreaAxis(h, rh, scale);
            bilinearColumns = BilinearAxis{};
            bilinearRows = BilinearAxis{};
        }
        keyWidth = w;
        keyHeight = h;
        haveTables = true;
        ++statistics.tableRebuilds;
    }
    // Has to be set before ResampleRows starts, which takes the scale, row width and padding from
    // it.
    mapping = YuNetLetterboxMapping{scale, rw, rh, padX, padY};
    statistics.downscaled = scale < 1.0;

    if (static_cast<int64_t>(rw) * rh >= kParallelPixels) {
        // Each output row belongs to one range, so the workers need no lock. The call returns
        // after all rows are done, which keeps the captured frame reference valid.
        cv::parallel_for_(cv::Range(0, rh),
                          [&](const cv::Range& range) { ResampleRows(frame, range.start, range.end); });
    } else {
        ResampleRows(frame, 0, rh);
    }
    return Status::Success();
}

YuNetPreprocessWorkspace::YuNetPreprocessWorkspace() : impl_(std::make_unique<Impl>()) {}
YuNetPreprocessWorkspace::~YuNetPreprocessWorkspace() = default;
YuNetPreprocessWorkspace::YuNetPreprocessWorkspace(YuNetPreprocessWorkspace&& other) noexcept = default;
YuNetPreprocessWorkspace& YuNetPreprocessWorkspace::operator=(YuNetPreprocessWorkspace&& other) noexcept = default;

// Rejects a bad frame before any buffer is touched and turns exceptions, such as a failed
// allocation, into a Status.
Status YuNetPreprocessWorkspace::Prepare(const FloatRgbFrame& frame) {
    if (!impl_ || !ValidFrame(frame)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid RGB frame for YuNet preprocessing");
    }
    try {
        return impl_->Prepare(frame);
    } catch (const std::exception& e) {
        return Status::Error(StatusCode::InferenceFailed, std::string("YuNet preprocessing failed: ") + e.what());
    } catch (...) {
        return Status::Error(StatusCode::InferenceFailed, "YuNet preprocessing failed: unknown error");
    }
}

// A view into the workspace's own buffer, empty before the first Prepare. The next Prepare
// overwrites the values behind it.
std::span<const float> YuNetPreprocessWorkspace::PlanarBgr() const {
    if (!impl_) return {};
    return std::span<const float>(impl_->tensor.data(), impl_->tensor.size());
}

const YuNetLetterboxMapping& YuNetPreprocessWorkspace::Mapping() const {
    return impl_ ? impl_->mapping : ZeroMapping();
}

YuNetPreprocessStatistics YuNetPreprocessWorkspace::Statistics() const {
    return impl_ ? impl_->statistics : YuNetPreprocessStatistics{};
}

// Overwrites the padding along with the image, so a following Prepare has to write each value
// again.
void YuNetPreprocessWorkspace::FillTensorForTesting(float value) {
    if (impl_) std::fill(impl_->tensor.begin(), impl_->tensor.end(), value);
}

// ---- Detector ---------------------------------------------------------------------------------

struct YuNetFaceDetector::Impl {
    // Held by the public Load and Detect for the whole call. The methods of Impl rely on that and
    // do not lock themselves.
    std::mutex mutex;
    std::unique_ptr<Ort::Session> session;
    FaceSelectionPolicy policy;
    YuNetPreprocessWorkspace workspace;
    // Belongs to the current session and must change together with it, because disposal, the check
    // before a run and failure reports all use it.
    inference::ResolvedInferenceBackend backend = inference::ResolvedInferenceBackend::Cpu;
    int32_t device = 0;

    ~Impl() { tracking_internal::DisposeSession(session, backend); }

    Status Load(const std::filesystem::path& model, const inference::ProviderSelection& selection,
                const FaceSelectionPolicy& requested);
    Status Detect(const FloatRgbFrame& frame, std::vector<FaceDetection>& faces, YuNetDetectionTimings& timings);
};

// Checks the file name, reads the model, creates a session and inspects its inputs and outputs
// before anything stored is changed. A failure at any of these steps leaves the previous session
// and policy in use.
Status YuNetFaceDetector::Impl::Load(const std::filesystem::path& model, const inference::ProviderSelection& selection,
                                     const FaceSelectionPolicy& requested) {
    if (model.filename() != kYuNetModelFileName) {
        return Status::Error(StatusCode::ModelUnavailable,
                             std::string("YuNet filename must be exactly ") + kYuNetModelFileName);
    }
    inference::VerifiedModelBytes verified;
    // The session is created from the bytes returned here and not from the path, so the file is
    // not opened a second time for it.
    Status read = inference::ReadApprovedModel(model, kYuNetModelFileName, {}, verified);
    if (!read.ok()) return read;
    // The new session replaces the current one only once every check has passed.
    std::unique_ptr<Ort::Session> candidate;
    Status created = inference::CreateInferenceSession(verified, selection, candidate);
    if (!created.ok()) return created;
    Status checked;
    try {
        // Only the counts and the input name are compared at load time. The sizes of the outputs
        // are checked after each run in Detect.
        if (candidate->GetInputCount() != 1 || candidate->GetOutputCount() != kOutputNames.size()) {
            checked = Status::Error(StatusCode::ModelUnavailable, "YuNet graph I/O count mismatch");
        } else {
            Ort::AllocatorWithDefaultOptions allocator;
            Ort::AllocatedStringPtr name = candidate->GetInputNameAllocated(0, allocator);
            if (name == nullptr || std::string_view(name.get()) != kInputName) {
                checked = Status::Error(StatusCode::ModelUnavailable, "YuNet input name mismatch");
            }
        }
    } catch (const std::exception& e) {
        checked = Status::Error(StatusCode::ModelUnavailable, e.what());
    }
    if (!checked.ok()) {
        // The candidate was created for the requested backend, which can differ from the stored
        // one that still describes the old session.
        tracking_internal::DisposeSession(candidate, selection.backend);
        return checked;
    }
    // The old session has to be disposed of while backend still holds its own value, so the fields
    // are updated afterwards.
    tracking_internal::DisposeSession(session, backend);
    session = std::move(candidate);
    policy = requested;
    backend = selection.backend;
    device = selection.device;
    return Status::Success();
}

// Expects a validated frame, a cleared faces vector and the mutex held by the caller. It writes
// faces only on success, so a failure leaves the vector empty.
Status YuNetFaceDetector::Impl::Detect(const FloatRgbFrame& frame, std::vector<FaceDetection>& faces,
                                       YuNetDetectionTimings& timings) {
    using Clock = std::chrono::steady_clock;
    if (!session) return Status::Error(StatusCode::ModelUnavailable, "YuNet is not loaded");
    // Asked before preprocessing, so a refused run costs no resampling.
    Status refused = inference::RefuseRunIfCudaPoisoned(backend);
    if (!refused.ok()) return refused;

    const Clock::time_point preprocessStart = Clock::now();
    Status prepared = workspace.Prepare(frame);
    // Taken before the status is examined, so a failed preparation still reports its time.
    timings.preprocessMs = tracking_internal::MillisecondsSince(preprocessStart);
    if (!prepared.ok()) return prepared;

    // Declared outside the try block because both the watched run and the catch handlers need it:
    // the handlers pass it on when the failure is classified.
    bool terminated = false;
    try {
        const Clock::time_point inferenceStart = Clock::now();
        std::span<const float> tensor = workspace.PlanarBgr();
        const std::array<int64_t, 4> shape = {1, 3, kSide, kSide};
        Ort::MemoryInfo memory = tracking_internal::CpuTensorMemory();
        // The tensor wraps the workspace buffer without copying it, so the buffer must stay
        // unchanged until the run ends; the mutex ensures that. The cast is needed because the API
        // takes a non-const pointer.
        Ort::Value input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(tensor.data()), tensor.size(),
                                                           shape.data(), shape.size());
        const char* inputNames[] = {kInputName};
        std::vector<Ort::Value> outputs = inference::RunWatched(*session, nullptr, inputNames, &input, 1,
                                                                kOutputNames.data(), kOutputNames.size(), terminated);
        timings.inferenceMs = tracking_internal::MillisecondsSince(inferenceStart);

        const Clock::time_point postprocessStart = Clock::now();
        // A graph with other layouts must not make the decoder read past its buffers.
        std::array<const float*, kOutputNames.size()> data{};
        for (size_t k = 0; k < kOutputNames.size(); ++k) {
            const int32_t stride = kStrides[k % 3];
            const size_t anchors = static_cast<size_t>(kSide / stride) * static_cast<size_t>(kSide / stride);
            // For a side of 640, bbox_16 has 40 by 40 anchors with 4 values each, so 6400 floats
            // are expected.
            const size_t expected = anchors * kValuesPerAnchor[k / 3];
            bool matches = k < outputs.size() && outputs[k].IsTensor();
            if (matches) {
                Ort::TensorTypeAndShapeInfo info = outputs[k].GetTensorTypeAndShapeInfo();
                matches =
                    info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && info.GetElementCount() == expected;
            }
            if (!matches) {
                return Status::Error(StatusCode::InferenceFailed, std::string("YuNet output ") + kOutputNames[k] +
                                                                      " does not hold " + std::to_string(expected) +
                                                                      " float values");
            }
            data[k] = outputs[k].GetTensorData<float>();
        }

        const YuNetLetterboxMapping& mapping = workspace.Mapping();
        std::vector<FaceDetection> candidates;
        for (size_t si = 0; si < kStrides.size(); ++si) {
            const int32_t s = kStrides[si];
            const int32_t n = kSide / s;
            const float* cls = data[si];
            // The offsets 3, 6 and 9 follow from the grouping of kOutputNames, three strides for
            // each kind of value.
            const float* obj = data[3 + si];
            const float* box = data[6 + si];
            const float* kps = data[9 + si];
            const float sf = static_cast<float>(s);
            for (int32_t r = 0; r < n; ++r) {
                for (int32_t c = 0; c < n; ++c) {
                    const size_t i = static_cast<size_t>(r) * static_cast<size_t>(n) + static_cast<size_t>(c);
                    // The geometric mean of class and object confidence: 0.81 and 0.49 give 0.63.
                    // Clamping first keeps values slightly outside the range from producing a root
                    // of a negative number or a score above 1.
                    const double score = std::sqrt(std::clamp(static_cast<double>(cls[i]), 0.0, 1.0) *
                                                   std::clamp(static_cast<double>(obj[i]), 0.0, 1.0));
                    // A score equal to the threshold is kept.
                    if (policy.scoreThreshold > score) continue;
                    const float* b = box + 4 * i;
                    // Sizes are stored as logarithms in units of the stride, centres as offsets
                    // from the grid cell. At stride 8, a log width of ln 4 gives 32 pixels, and
                    // column 10 with offset 0.5 gives a centre of 84.
                    const float bw = std::exp(b[2]) * sf;
                    const float bh = std::exp(b[3]) * sf;
                    const float cx = (b[0] + static_cast<float>(c)) * sf;
                    const float cy = (b[1] + static_cast<float>(r)) * sf;
                    FaceDetection d;
                    // Goes from the centre to the left edge, removes the padding, then undoes the
                    // scale. A centre of 84 and width of 32 without padding at scale 0.5 give x
                    // 136 and width 64. Padding is measured in network pixels, so it has to be
                    // subtracted before the division.
                    d.x = (static_cast<double>(cx) - 0.5 * static_cast<double>(bw) - mapping.padX) / mapping.scale;
                    d.y = (static_cast<double>(cy) - 0.5 * static_cast<double>(bh) - mapping.padY) / mapping.scale;
                    d.width = static_cast<double>(bw) / mapping.scale;
                    d.height = static_cast<double>(bh) / mapping.scale;
                    d.score = score;
                    const float* k = kps + 10 * i;
                    for (int p = 0; p < 5; ++p) {
                        const float kx = (k[2 * p] + static_cast<float>(c)) * sf - static_cast<float>(mapping.padX);
                        const float ky = (k[2 * p + 1] + static_cast<float>(r)) * sf - static_cast<float>(mapping.padY);
                        d.keypoints[p] = {static_cast<double>(kx) / mapping.scale,
                                          static_cast<double>(ky) / mapping.scale};
                    }
                    // Each detection carries the geometry of its own fit, because the workspace
                    // mapping changes with the next frame.
                    d.letterboxScale = mapping.scale;
                    d.padX = mapping.padX;
                    d.padY = mapping.padY;
                    d.inputWidth = kSide;
                    d.inputHeight = kSide;
                    // Drops boxes that lie wholly outside the frame but does not clip the others,
                    // so a returned box may reach past the border. Comparisons with NaN are false,
                    // so a box with such a position or size is dropped too.
                    if (d.width > 0 && d.height > 0 && d.x + d.width > 0 && d.x < frame.width && d.y < frame.height &&
                        d.y + d.height > 0) {
                        candidates.push_back(d);
                    }
                }
            }
        }

        // Highest score first, equal scores in decode order; records with non-finite fields go last
        // so that the order stays well defined.
        std::stable_sort(candidates.begin(), candidates.end(), [](const FaceDetection& a, const FaceDetection& b) {
            const bool fa = AllFinite(a);
            const bool fb = AllFinite(b);
            if (fa != fb) return fa;
            return fa && a.score > b.score;
        });
        // The cut comes before overlap removal and bounds its quadratic cost. The result can
        // therefore hold fewer than topK faces, and boxes cut here do not move up. Load has
        // already ensured that topK is positive.
        if (candidates.size() > static_cast<size_t>(policy.topK)) candidates.resize(static_cast<size_t>(policy.topK));

        std::vector<FaceDetection> kept;
        for (const FaceDetection& candidate : candidates) {
            bool suppressed = false;
            // Each candidate is compared with kept faces only, so a suppressed box does not
            // suppress others. As candidates arrive by falling score, the stronger box of an
            // overlapping pair survives. An overlap equal to nmsIoU is tolerated.
            for (const FaceDetection& face : kept) {
                if (Iou(face, candidate) > policy.nmsIoU) {
                    suppressed = true;
                    break;
                }
            }
            if (!suppressed) kept.push_back(candidate);
        }
        timings.postprocessMs = tracking_internal::MillisecondsSince(postprocessStart);
        // A frame without faces is reported through its own status code, which lets callers tell
        // it from a failed run. All three timings are already filled in by then.
        if (kept.empty()) {
            return Status::Error(StatusCode::NoFace,
                                 "YuNet detected no face at or above score " + ThresholdText(policy.scoreThreshold));
        }
        faces = std::move(kept);
        return Status::Success();
    } catch (const std::exception& e) {
        return inference::ConfirmedInferenceFailure(e.what(), backend, device, terminated);
    } catch (...) {
        return inference::ConfirmedInferenceFailure("YuNet inference failed", backend, device, terminated);
    }
}

YuNetFaceDetector::YuNetFaceDetector() : impl_(std::make_unique<Impl>()) {}
YuNetFaceDetector::~YuNetFaceDetector() = default;
// Moving hands over the Impl pointer, which is what makes the type movable although it contains a
// mutex. The source is left without an Impl, and Load and Detect then answer with an error. A move
// must not overlap with a call on either object.
YuNetFaceDetector::YuNetFaceDetector(YuNetFaceDetector&& other) noexcept = default;
YuNetFaceDetector& YuNetFaceDetector::operator=(YuNetFaceDetector&& other) noexcept = default;

// Selects the CPU provider; validation, locking and error handling happen in the overload below.
Status YuNetFaceDetector::Load(const std::filesystem::path& model, const FaceSelectionPolicy& policy) {
    return Load(model, inference::CpuProviderSelection(inference::InferenceBackendRequest::Cpu, std::string()), policy);
}

Status YuNetFaceDetector::Load(const std::filesystem::path& model, const inference::ProviderSelection& selection,
                               const FaceSelectionPolicy& policy) {
    if (!impl_) return Status::Error(StatusCode::ModelUnavailable, kMovedFrom);
    // The finite tests are needed because NaN would pass both range comparisons. Checking before
    // the lock means that a bad policy neither waits for a running detection nor affects the
    // loaded model.
    if (!std::isfinite(policy.scoreThreshold) || policy.scoreThreshold < 0.0 || policy.scoreThreshold > 1.0 ||
        !std::isfinite(policy.nmsIoU) || policy.nmsIoU < 0.0 || policy.nmsIoU > 1.0 || policy.topK < 1 ||
        policy.topK > kMaximumTopK) {
        return Status::Error(StatusCode::InvalidArgument,
                             "YuNet policy requires finite score/NMS values in [0,1] and graph-bounded positive top-K");
    }
    // Waits for a running Detect, so the session is not replaced while it is in use.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    try {
        return impl_->Load(model, selection, policy);
    } catch (const std::exception& e) {
        return Status::Error(StatusCode::ModelUnavailable, e.what());
    } catch (...) {
        return Status::Error(StatusCode::ModelUnavailable, "YuNet load failed");
    }
}

Status YuNetFaceDetector::Detect(const FloatRgbFrame& frame, std::vector<FaceDetection>& faces,
                                 YuNetDetectionTimings* timings) {
    YuNetDetectionTimings local;
    YuNetDetectionTimings& t = timings != nullptr ? *timings : local;
    // Timings and faces are reset before the first check, so each error path returns without
    // results of an earlier call.
    t = YuNetDetectionTimings{};
    faces.clear();
    if (!impl_) return Status::Error(StatusCode::ModelUnavailable, kMovedFrom);
    if (!ValidFrame(frame)) return Status::Error(StatusCode::InvalidArgument, "Invalid RGB frame");
    // Concurrent calls on one detector run one after another, since they share the workspace
    // tensor. The clocks start inside the Impl, so time spent waiting here is not part of the
    // timings.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->Detect(frame, faces, t);
}

}  // namespace velmora
