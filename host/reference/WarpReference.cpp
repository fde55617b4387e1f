/*
 * Computes at the frame's own resolution what a face edit should look like, and measures a render
 * against it. LocateFace finds the crop and landmarks, and DecodeKeypoints runs the models for the
 * source and driving keypoints. With those, WarpReference asks a loaded graph where in the crop
 * each position takes its colour from: Render uses the answer to warp and blend the frame, and
 * DrawnPoints inverts it to find where given points end up. WindowPoints extends the landmarks
 * before that inversion, and MeasureAgainstReference uses the moved points to sort the errors into
 * windows. Load must succeed before Render or DrawnPoints can sample the graph.
 */
#include "host/reference/WarpReferenceInternal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <iterator>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "image/CropTransform.h"
#include "image/FaceCompositor.h"
#include "image/WorkingCrop.h"
#include "inference/LivePortraitRuntime.h"
#include "install/ModelIntegrity.h"
#include "install/Sha256.h"
#include "runtime/InferenceSession.h"
#include "tracking/FaceSelection.h"
#include "tracking/FrameAnalysis.h"
#include "tracking/LandmarkRefiner.h"
#include "tracking/YuNetFaceDetector.h"

namespace velmora::host::reference {

namespace {

constexpr int kCropSide = kWorkingCropSize;
// Rows of the crop's bounding box evaluated per graph run: the graph holds a few tensors of
// (expression points) x rows x width, which stay small at this height.
constexpr int kBandRows = 32;

Status Invalid(const std::string& message) { return Status::Error(StatusCode::InvalidArgument, message); }

// Applies a row-major 3 x 3 projective matrix. The division by w can give a result that is not
// finite even for a finite matrix, which is why DrawnPoints tests the points it gets back.
cv::Point2d Apply(const std::array<double, 9>& m, double x, double y) {
    const double w = m[6] * x + m[7] * y + m[8];
    return {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
}

// Bilinear, with pixel centres on integers and black past the image, as OpenCV's warps with a
// constant border sample.
void SampleRgb(const cv::Mat& image, double x, double y, float out[3]) {
    // floor rather than a plain cast, which rounds towards zero: x = -0.25 must give x0 = -1 and
    // fx = 0.75, not column 0 with a negative fraction.
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0;
    const double fy = y - y0;
    double sum[3] = {0.0, 0.0, 0.0};
    for (int j = 0; j < 2; ++j) {
        const int row = y0 + j;
        // A neighbour outside the image is skipped and its weight is not shared out, which is what
        // makes it count as black. At x = -0.25 column -1 has weight 0.25 and is dropped, so the
        // result is 0.75 of column 0.
        if (row < 0 || row >= image.rows) continue;
        const double wy = j == 0 ? 1.0 - fy : fy;
        const float* pixels = image.ptr<float>(row);
        for (int i = 0; i < 2; ++i) {
            const int column = x0 + i;
            if (column < 0 || column >= image.cols) continue;
            const double w = wy * (i == 0 ? 1.0 - fx : fx);
            for (int c = 0; c < 3; ++c) sum[c] += w * pixels[3 * column + c];
        }
    }
    for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(sum[c]);
}

// The frame pixels the crop's square covers, clipped to the frame.
cv::Rect CropBounds(const CropTransform& crop, int width, int height) {
    // The limits start inside out, so the first corner sets all four.
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    // With pixel centres on integers the square's outer edges lie half a pixel beyond the first
    // and last centres, at -0.5 and kCropSide - 0.5.
    for (const double cx : {-0.5, kCropSide - 0.5}) {
        for (const double cy : {-0.5, kCropSide - 0.5}) {
            const cv::Point2d p = Apply(crop.cropToImage, cx, cy);
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
        }
    }
    const int left = std::max(0, static_cast<int>(std::floor(x0)));
    const int top = std::max(0, static_cast<int>(std::floor(y0)));
    // right and bottom are exclusive, hence the added 1: corners from x = 99.5 to 300.5 give left
    // 99 and right 302, which covers columns 99 to 301.
    const int right = std::min(width, static_cast<int>(std::ceil(x1)) + 1);
    const int bottom = std::min(height, static_cast<int>(std::ceil(y1)) + 1);
    // A crop wholly off the frame gives an empty rectangle, which Render answers with an unchanged
    // copy of the source.
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

bool FiniteMatrix(const std::array<double, 9>& m) {
    return std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

WarpReference::WarpReference() = default;
WarpReference::~WarpReference() = default;

// session_ is replaced only in the last step, so a failed Load leaves an earlier session in place.
Status WarpReference::Load(const std::filesystem::path& graph) {
    std::ifstream file(graph, std::ios::binary);
    if (!file)
        return Status::Error(StatusCode::ModelUnavailable, "Cannot read the sample-position graph " + graph.string());
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Sessions are built from verified bytes only: the graph is verified against its own digest, so
    // that what runs is what was read.
    inference::VerifiedModelBytes verified;
    Status status = inference::ReadModelWithExactIdentity(graph, graph.filename().string(), bytes.size(),
                                                          inference::Sha256Hex(bytes), {}, verified);
    if (!status.ok()) return status;
    std::unique_ptr<Ort::Session> session;
    status = inference::CreateInferenceSession(verified, inference::ProviderSelection{}, session);
    if (!status.ok()) return status;
    session_ = std::move(session);
    return Status::Success();
}

// Maps crop positions to the crop positions their colour comes from, both scaled so that -1 and 1
// are the crop's outer edges. The result holds x and y in turn: position i is at samples[2 * i]
// and samples[2 * i + 1]. Empty input is refused, so callers must skip the call when they have
// nothing to ask. On failure `samples` keeps its old content.
Status WarpReference::SamplePositions(const WarpKeypoints& keypoints, std::span<const float> x,
                                      std::span<const float> y, std::vector<float>& samples) const {
    if (!session_) return Status::Error(StatusCode::ModelUnavailable, "The sample-position graph is not loaded.");
    if (x.size() != y.size() || x.empty()) return Invalid("Sample positions need as many x as y.");
    try {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<int64_t, 3> pointShape{1, 21, 3};
        const std::array<int64_t, 4> positionShape{1, 1, 1, static_cast<int64_t>(x.size())};
        // The tensors wrap the caller's memory instead of copying it and need pointers that are
        // not const. The keypoints are therefore copied into locals that live until Run returns,
        // and x and y, which are inputs only, go in through a const_cast.
        std::array<float, 63> driving = keypoints.driving;
        std::array<float, 63> source = keypoints.source;
        std::vector<Ort::Value> inputs;
        inputs.push_back(Ort::Value::CreateTensor<float>(memory, driving.data(), driving.size(), pointShape.data(), 3));
        inputs.push_back(Ort::Value::CreateTensor<float>(memory, source.data(), source.size(), pointShape.data(), 3));
        inputs.push_back(
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(x.data()), x.size(), positionShape.data(), 4));
        inputs.push_back(
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(y.data()), y.size(), positionShape.data(), 4));
        const char* inputNames[] = {"driving_keypoints", "source_keypoints", "position_x", "position_y"};
        const char* outputNames[] = {"sample_positions"};
        std::vector<Ort::Value> outputs =
            session_->Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), inputs.size(), outputNames, 1);
        const size_t count = outputs.at(0).GetTensorTypeAndShapeInfo().GetElementCount();
        // Callers index two values per position without looking at the size, so any other count
        // has to stop here.
        if (count != 2 * x.size())
            return Status::Error(StatusCode::InferenceFailed, "Unexpected sample-position shape.");
        const float* values = outputs[0].GetTensorData<float>();
        samples.assign(values, values + count);
    } catch (const Ort::Exception& e) {
        return Status::Error(StatusCode::InferenceFailed, std::string("Sample-position graph failed: ") + e.what());
    }
    return Status::Success();
}

// Finds where the warp draws each given frame point. The graph answers the opposite question,
// which source position a drawn pixel shows, so the answer is searched for: each guess is moved
// until the position it samples is the wanted point. Points outside the crop come back unchanged,
// and so do points for which the graph never gave a finite position.
Status WarpReference::DrawnPoints(const CropTransform& crop, const WarpKeypoints& keypoints,
                                  std::span<const Point2d> points, std::vector<Point2d>& drawn) const {
    if (crop.size != kCropSide || !FiniteMatrix(crop.imageToCrop) || !FiniteMatrix(crop.cropToImage)) {
        return Invalid("The drawn points need the face's 512 crop transform.");
    }
    drawn.assign(points.begin(), points.end());
    std::vector<size_t> moved;  // the points inside the crop
    for (size_t i = 0; i < points.size(); ++i) {
        const cv::Point2d c = Apply(crop.imageToCrop, points[i].x, points[i].y);
        if (std::isfinite(c.x) && std::isfinite(c.y) && c.x >= 0.0 && c.y >= 0.0 && c.x <= kCropSide - 1.0 &&
            c.y <= kCropSide - 1.0) {
            moved.push_back(i);
        }
    }
    if (moved.empty()) return Status::Success();
    // The same limit as in Render, so that the search inverts the mapping Render really draws.
    const double edge = 1.0 - 1.0 / kModelInputSide;
    // The best guess is kept apart from the current one because a step can also make the miss
    // larger.
    std::vector<Point2d> guess(moved.size()), best(moved.size());
    std::vector<double> bestMiss(moved.size(), std::numeric_limits<double>::infinity());
    for (size_t k = 0; k < moved.size(); ++k) guess[k] = points[moved[k]];
    // Newton's steps on the sample positions, their derivatives taken half a pixel aside: where the
    // warp squeezes the picture, moving a guess by its miss alone overshoots and folds.
    constexpr double kAside = 0.5;
    const size_t count = moved.size();
    // Three positions per point: the guess itself, half a pixel to its right and half a pixel
    // below it.
    std::vector<float> xs(3 * count), ys(3 * count), samples;
    // No step longer than a tenth of the crop's side in frame pixels.
    const double longest =
        0.1 * kCropSide *
        std::sqrt(std::fabs(crop.cropToImage[0] * crop.cropToImage[4] - crop.cropToImage[1] * crop.cropToImage[3]));
    // Turns the graph's answer i into a frame point, undoing the scaling used for xs and ys below:
    // for a 512 crop, 0 becomes crop pixel 255.5, the middle.
    const auto sampled = [&](size_t i) {
        const double sx = std::clamp(static_cast<double>(samples[2 * i]), -edge, edge);
        const double sy = std::clamp(static_cast<double>(samples[2 * i + 1]), -edge, edge);
        return Apply(crop.cropToImage, (sx + 1.0) * (kCropSide / 2) - 0.5, (sy + 1.0) * (kCropSide / 2) - 0.5);
    };
    for (int step = 0; step < 50; ++step) {
        for (size_t k = 0; k < count; ++k) {
            const Point2d at[3] = {guess[k], {guess[k].x + kAside, guess[k].y}, {guess[k].x, guess[k].y + kAside}};
            for (size_t j = 0; j < 3; ++j) {
                const cv::Point2d c = Apply(crop.imageToCrop, at[j].x, at[j].y);
                // Crop pixels to the graph's range: for a 512 crop, -0.5 becomes -1, 255.5 becomes
                // 0 and 511.5 becomes 1.
                xs[3 * k + j] = static_cast<float>((c.x + 0.5) / (kCropSide / 2) - 1.0);
                ys[3 * k + j] = static_cast<float>((c.y + 0.5) / (kCropSide / 2) - 1.0);
            }
        }
        if (Status s = SamplePositions(keypoints, xs, ys, samples); !s.ok()) return s;
        double worst = 0.0;
        for (size_t k = 0; k < count; ++k) {
            const cv::Point2d at = sampled(3 * k), right = sampled(3 * k + 1), below = sampled(3 * k + 2);
            const Point2d& target = points[moved[k]];
            const double mx = target.x - at.x, my = target.y - at.y;
            const double miss = std::hypot(mx, my);
            // Such a point is not moved and does not count towards `worst`, so it cannot keep the
            // loop running for the others.
            if (!std::isfinite(miss)) continue;
            // Recorded before the step below moves the guess, since the miss belongs to the
            // position that was sampled.
            if (miss < bestMiss[k]) {
                bestMiss[k] = miss;
                best[k] = guess[k];
            }
            worst = std::max(worst, miss);
            // The derivatives of the sampled position: a and c for a move to the right, b and d
            // for a move down.
            const double a = (right.x - at.x) / kAside, b = (below.x - at.x) / kAside;
            const double c = (right.y - at.y) / kAside, d = (below.y - at.y) / kAside;
            const double det = a * d - b * c;
            // The fallback is half the miss. It is used where the determinant is zero, tiny,
            // negative or not finite, for example where the clamp to the edge makes neighbouring
            // samples equal.
            double dx = 0.5 * mx, dy = 0.5 * my;
            if (det > 1e-6 && std::isfinite(det)) {
                // Solves the 2 x 2 system by Cramer's rule. With a = 0.5, d = 1, b = c = 0 and a
                // miss of (2, 1), det is 0.5 and the step is (4, 1): the sample moves only half a
                // pixel per pixel across, so the guess must go twice as far.
                dx = (d * mx - b * my) / det;
                dy = (a * my - c * mx) / det;
            }
            const double length = std::hypot(dx, dy);
            // Shortens the step but keeps its direction.
            if (length > longest) {
                dx *= longest / length;
                dy *= longest / length;
            }
            guess[k].x += dx;
            guess[k].y += dy;
        }
        // Stops once the largest miss is under a hundredth of a frame pixel; otherwise the 50
        // steps are the limit, and the best guesses so far are used without an error.
        if (worst < 0.01) break;
    }
    for (size_t k = 0; k < count; ++k) {
        if (std::isfinite(bestMiss[k])) drawn[moved[k]] = best[k];
    }
    return Status::Success();
}

// Builds the reference frame by walking the pixels under the paste mask, asking the graph where
// each one samples the crop, and reading the source frame there directly, so no detail is lost to
// the crop's resolution. Pixels outside the mask keep the source's values.
Status WarpReference::Render(const cv::Mat& source, const CropTransform& crop, const WarpKeypoints& keypoints,
                             cv::Mat& frame, cv::Mat& mask) const {
    if (source.type() != CV_32FC3 || source.empty()) return Invalid("The reference needs an RGB float frame.");
    if (crop.size != kCropSide || !FiniteMatrix(crop.imageToCrop) || !FiniteMatrix(crop.cropToImage)) {
        return Invalid("The reference needs the face's 512 crop transform.");
    }
    // Reads go to `source` and writes to this copy, so a blended pixel is not sampled again.
    // Setting both outputs here also makes the early return below a complete answer.
    frame = source.clone();
    mask = cv::Mat::zeros(source.rows, source.cols, CV_32FC1);
    const cv::Rect bounds = CropBounds(crop, source.cols, source.rows);
    if (bounds.empty()) return Status::Success();
    // The paste-back mask over the crop's bounds, as the compositor warps it.
    native::WarpPasteBackMask(crop.cropToImage, bounds).copyTo(mask(bounds));
    // The models' border: the centres of the model input's edge pixels.
    const double edge = 1.0 - 1.0 / kModelInputSide;
    // xs, ys and pixels grow together: entry i of each belongs to the same frame pixel, and
    // samples holds its answer at 2 * i.
    std::vector<float> xs, ys, samples;
    std::vector<cv::Point> pixels;
    for (int top = bounds.y; top < bounds.y + bounds.height; top += kBandRows) {
        const int bottom = std::min(bounds.y + bounds.height, top + kBandRows);
        xs.clear();
        ys.clear();
        pixels.clear();
        for (int y = top; y < bottom; ++y) {
            const float* m = mask.ptr<float>(y);
            for (int x = bounds.x; x < bounds.x + bounds.width; ++x) {
                // Where the mask is zero the blend would change nothing, so the graph is not
                // asked.
                if (m[x] <= 0.0f) continue;
                const cv::Point2d c = Apply(crop.imageToCrop, x, y);
                pixels.emplace_back(x, y);
                xs.push_back(static_cast<float>((c.x + 0.5) / (kCropSide / 2) - 1.0));
                ys.push_back(static_cast<float>((c.y + 0.5) / (kCropSide / 2) - 1.0));
            }
        }
        // A band without masked pixels must be skipped, because SamplePositions refuses empty
        // input.
        if (pixels.empty()) continue;
        const Status sampled = SamplePositions(keypoints, xs, ys, samples);
        if (!sampled.ok()) return sampled;
        for (size_t i = 0; i < pixels.size(); ++i) {
            // One bad position fails the whole render, unlike in DrawnPoints. The bands already
            // blended stay in `frame`, so it is not to be used after an error.
            if (!std::isfinite(samples[2 * i]) || !std::isfinite(samples[2 * i + 1])) {
                return Status::Error(StatusCode::InferenceFailed, "Sample position is not finite.");
            }
            const double sx = std::clamp(static_cast<double>(samples[2 * i]), -edge, edge);
            const double sy = std::clamp(static_cast<double>(samples[2 * i + 1]), -edge, edge);
            const cv::Point2d at =
                Apply(crop.cropToImage, (sx + 1.0) * (kCropSide / 2) - 0.5, (sy + 1.0) * (kCropSide / 2) - 0.5);
            float warped[3];
            SampleRgb(source, at.x, at.y, warped);
            const cv::Point& p = pixels[i];
            const float m = mask.at<float>(p);
            float* out = frame.ptr<float>(p.y) + 3 * p.x;
            // Moves the pixel towards the warped colour by the mask's weight: with 0.8 in the
            // source, 0.4 warped and m = 0.25 it becomes 0.7.
            for (int c = 0; c < 3; ++c) out[c] += m * (warped[c] - out[c]);
        }
    }
    return Status::Success();
}

// Runs the source through the working crop, the source preparation and the decode with the given
// controls, and keeps only the keypoints that went into the decode; the decoded result is dropped.
// `keypoints` is written only after both model steps succeed.
Status DecodeKeypoints(const inference::LivePortraitRuntime& runtime, const cv::Mat& source, const CropTransform& crop,
                       const inference::VelmoraParameters& controls, WarpKeypoints& keypoints) {
    if (source.type() != CV_32FC3 || source.empty()) return Invalid("The keypoints need an RGB float frame.");
    const cv::Mat small = ModelInputOfWorkingCrop(SampleWorkingCrop(source, crop));
    inference::PreparedSource prepared;
    Status status = runtime.PrepareSource(small.ptr<float>(), prepared, {});
    if (!status.ok()) return status;
    inference::LivePortraitDecodeResult result;
    inference::LivePortraitDecodeInputs inputs;
    status = runtime.ApplyControlsAndDecodeDetailed(prepared, controls, result, {}, nullptr, &inputs);
    if (!status.ok()) return status;
    keypoints.source = inputs.sourceKeypoints;
    keypoints.driving = inputs.drivingKeypoints;
    return Status::Success();
}

Status LocateFace(const std::filesystem::path& models, const cv::Mat& source, CropTransform& crop,
                  std::vector<Point2d>& landmarks) {
    // The frame is passed on as one pointer and a stride of three floats per column, which holds
    // only for a matrix without gaps between its rows.
    if (source.type() != CV_32FC3 || source.empty() || !source.isContinuous()) {
        return Invalid("The face needs an RGB float frame.");
    }
    // The ranking's own defaults, which the render selects the face with.
    const FaceSelectionPolicy policy;
    YuNetFaceDetector detector;
    Status status = detector.Load(models / kYuNetModelFileName, policy);
    if (!status.ok()) return status;
    LandmarkRefiner refiner;
    status = refiner.Load(models / kLandmarkModelFileName);
    if (!status.ok()) return status;
    const FloatRgbFrame frame{source.ptr<float>(), source.cols, source.rows, static_cast<int64_t>(source.cols) * 3};
    std::vector<FaceDetection> detections;
    status = DetectFacesInRegion(detector, frame, NormalizedDetectionInsets{}, detections, nullptr);
    if (!status.ok()) return status;
    // Ordinal 0 takes the first face of the ranking. A null result means that no detection
    // qualified, which is reported as NoFace and not as a model failure.
    const FaceDetection* selected = SelectFaceByOrdinal(detections, source.cols, source.rows, 0, policy, nullptr);
    if (selected == nullptr) return Status::Error(StatusCode::NoFace, "No face found in the frame.");
    status = RefineTrackCandidate(frame, *selected, refiner, landmarks);
    if (!status.ok()) return status;
    // The crop is derived from the refined landmarks, not from the detector's box. If this last
    // step fails, `landmarks` is already filled.
    return ComputeWorkingCropTransform(landmarks, crop);
}

// Count is the number of windows and not a window itself, so it shares "unknown" with values
// outside the enumeration.
const char* ErrorWindowName(ErrorWindow window) noexcept {
    switch (window) {
        case ErrorWindow::LeftEye: return "left_eye";
        case ErrorWindow::RightEye: return "right_eye";
        case ErrorWindow::LeftBrow: return "left_brow";
        case ErrorWindow::RightBrow: return "right_brow";
        case ErrorWindow::Mouth: return "mouth";
        case ErrorWindow::Chin: return "chin";
        case ErrorWindow::Outline: return "outline";
        case ErrorWindow::Face: return "face_rest";
        case ErrorWindow::Plate: return "plate";
        case ErrorWindow::Count: break;
    }
    return "unknown";
}

namespace {

// Starts inside out so that the first point added sets all four sides. Without a point Width is a
// huge negative number, so add one before using it.
struct Box {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    void Add(const Point2d& p) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    double Width() const { return x1 - x0; }
};

// The caller must see that first + count stays within the points.
Box BoxOf(std::span<const Point2d> points, size_t first, size_t count) {
    Box box;
    for (size_t i = first; i < first + count; ++i) box.Add(points[i]);
    return box;
}

// Both rounded corners belong to the filled rectangle, so a box from 10 to 20 covers 11 columns.
// Labels already there are overwritten.
void FillBox(cv::Mat& labels, double x0, double y0, double x1, double y1, ErrorWindow window) {
    const cv::Point a(static_cast<int>(std::lround(x0)), static_cast<int>(std::lround(y0)));
    const cv::Point b(static_cast<int>(std::lround(x1)), static_cast<int>(std::lround(y1)));
    cv::rectangle(labels, a, b, cv::Scalar(static_cast<int>(window)), cv::FILLED);
}

std::vector<cv::Point> Rounded(std::span<const Point2d> points) {
    std::vector<cv::Point> out;
    out.reserve(points.size());
    for (const Point2d& p : points)
        out.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    return out;
}

// The layout of the landmarks by index: 0 to 23 one eye, 24 to 47 the other, 48 to 107 the lips
// and 108 to 202 the outline, apart from the two pupils.
constexpr size_t kLandmarkCount = 203;
constexpr size_t kEyePoints = 24;
constexpr size_t kLipFirst = 48;
constexpr size_t kLipPoints = 60;
constexpr size_t kOutlineFirst = 108;
constexpr size_t kOutlineLast = 202;
// The pupils' indices lie inside the outline's range, so LabelWindows has to leave them out when
// it collects the outline.
constexpr size_t kPupils[] = {197, 198};
// The outline's lowest part: from its left end (0) through the chin (18) to its right end (36), the
// points 10 to 26 lie within 40 degrees of the chin.
constexpr size_t kChinFirst = 10;
constexpr size_t kChinLast = 26;

// The corners of a box about an eye's, clockwise from the top left: its sides `across` of the eye's
// width beyond the eye's, its top `top` of that width above the eye's top, its bottom `bottom` of
// it below the eye's top (`fromBottom`: below the eye's bottom).
std::array<Point2d, 4> AboutTheEye(std::span<const Point2d> landmarks, int side, double across, double top,
                                   double bottom, bool fromBottom) {
    // Every distance is a share of the eye's width, so the box grows with the face; an eye's
    // height would shrink as it closes.
    const Box eye = BoxOf(landmarks, static_cast<size_t>(side) * kEyePoints, kEyePoints);
    const double w = eye.Width();
    const double x0 = eye.x0 - across * w, x1 = eye.x1 + across * w;
    const double y0 = eye.y0 - top * w, y1 = (fromBottom ? eye.y1 : eye.y0) + bottom * w;
    return {Point2d{x0, y0}, Point2d{x1, y0}, Point2d{x1, y1}, Point2d{x0, y1}};
}
// An eye's window, and its brow's above it: the brow sits about half the eye's width over its upper
// lid.
std::array<Point2d, 4> EyeCorners(std::span<const Point2d> landmarks, int side) {
    // An eye 100 wide from y = 300 to 340 gets a window 25 wider on each side, from y = 275 to
    // 365.
    return AboutTheEye(landmarks, side, 0.25, 0.25, 0.25, true);
}
std::array<Point2d, 4> BrowCorners(std::span<const Point2d> landmarks, int side) {
    // The negative bottom lifts the lower edge above the eye: for an eye 100 wide with its top at
    // y = 300 the window runs from y = 225 to 275.
    return AboutTheEye(landmarks, side, 0.15, 0.75, -0.25, false);
}

// The ring of kRingPoints round a box's corners.
void AddRing(const std::array<Point2d, 4>& corners, std::vector<Point2d>& points) {
    for (size_t k = 0; k < 4; ++k) {
        const Point2d& a = corners[k];
        const Point2d& b = corners[(k + 1) % 4];
        // Each side starts at its own corner and stops short of the next, so no corner appears
        // twice.
        for (size_t i = 0; i < kRingPoints / 4; ++i) {
            const double t = static_cast<double>(i) / (kRingPoints / 4);
            points.push_back(Point2d{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
        }
    }
}

}  // namespace

// Appends four rings to the landmarks: the two eyes, then the two brows. LabelWindows finds them
// by that order, so change both together. The rings are there to be moved through DrawnPoints with
// the landmarks, which lets a window follow the warp instead of staying a box. Any other number of
// landmarks comes back without rings.
std::vector<Point2d> WindowPoints(std::span<const Point2d> landmarks) {
    std::vector<Point2d> points(landmarks.begin(), landmarks.end());
    if (landmarks.size() != kLandmarkCount) return points;
    for (int side = 0; side < 2; ++side) AddRing(EyeCorners(landmarks, side), points);
    for (int side = 0; side < 2; ++side) AddRing(BrowCorners(landmarks, side), points);
    return points;
}

// Paints the windows over each other and then keeps the labels under the mask. The order decides
// who owns a shared pixel: plate, face, outline, chin, mouth, brows and eyes, each over the ones
// before. Takes either the bare landmarks or the landmarks with the rings of WindowPoints.
Status LabelWindows(std::span<const Point2d> points, const cv::Mat& mask, cv::Mat& labels) {
    const bool rings = points.size() == kLandmarkCount + 4 * kRingPoints;
    if (points.size() != kLandmarkCount && !rings) return Invalid("The windows need the 203 landmarks.");
    const std::span<const Point2d> landmarks = points.first(kLandmarkCount);
    // Checked before anything is drawn, because rounding a value that is not finite to an integer
    // has no defined result.
    for (const Point2d& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return Invalid("A landmark is not finite.");
    }
    if (mask.type() != CV_32FC1 || mask.empty()) return Invalid("The windows need the paste mask.");
    cv::Mat drawn(mask.rows, mask.cols, CV_8UC1, cv::Scalar(static_cast<int>(ErrorWindow::Plate)));

    std::vector<Point2d> outline;
    for (size_t i = kOutlineFirst; i <= kOutlineLast; ++i) {
        if (i != kPupils[0] && i != kPupils[1]) outline.push_back(landmarks[i]);
    }
    Box face;
    for (const Point2d& p : outline) face.Add(p);
    const std::vector<cv::Point> polygon = Rounded(outline);
    cv::fillPoly(drawn, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(static_cast<int>(ErrorWindow::Face)));
    // A ring 4 % of the face's width to each side of its outline, and a band twice as wide along the chin.
    const int ring = std::max(1, static_cast<int>(std::lround(0.08 * face.Width())));
    cv::polylines(drawn, std::vector<std::vector<cv::Point>>{polygon}, true,
                  cv::Scalar(static_cast<int>(ErrorWindow::Outline)), ring);
    // The chin's indices count from the outline's first point. They still fit after the pupils are
    // left out, because those would be entries 89 and 90, behind the chin.
    const std::vector<cv::Point> chin(polygon.begin() + kChinFirst, polygon.begin() + kChinLast + 1);
    cv::polylines(drawn, std::vector<std::vector<cv::Point>>{chin}, false,
                  cv::Scalar(static_cast<int>(ErrorWindow::Chin)), 2 * ring);

    const Box lips = BoxOf(landmarks, kLipFirst, kLipPoints);
    const double mouthWidth = lips.Width();
    // For lips 100 wide the window reaches 15 beyond each corner and 30 above and below, and
    // covers the chin's band where the two meet.
    FillBox(drawn, lips.x0 - 0.15 * mouthWidth, lips.y0 - 0.3 * mouthWidth, lips.x1 + 0.15 * mouthWidth,
            lips.y1 + 0.3 * mouthWidth, ErrorWindow::Mouth);
    // Each eye's and brow's window: the ring round its box where the reference draws it, or the
    // box itself from the landmarks alone. The eyes go over the brows.
    const auto fill = [&](int ring, const std::array<Point2d, 4>& corners, ErrorWindow window) {
        if (rings) {
            // Ring numbers follow WindowPoints: 0 and 1 are the eyes, 2 and 3 the brows.
            const std::vector<cv::Point> around =
                Rounded(points.subspan(kLandmarkCount + static_cast<size_t>(ring) * kRingPoints, kRingPoints));
            cv::fillPoly(drawn, std::vector<std::vector<cv::Point>>{around}, cv::Scalar(static_cast<int>(window)));
        } else {
            // Corners 0 and 2 are the top left and bottom right.
            FillBox(drawn, corners[0].x, corners[0].y, corners[2].x, corners[2].y, window);
        }
    };
    for (int side = 0; side < 2; ++side) {
        fill(2 + side, BrowCorners(landmarks, side), side == 0 ? ErrorWindow::LeftBrow : ErrorWindow::RightBrow);
    }
    for (int side = 0; side < 2; ++side) {
        fill(side, EyeCorners(landmarks, side), side == 0 ? ErrorWindow::LeftEye : ErrorWindow::RightEye);
    }
    // The landmark layout lists the screen-left eye first; a mirrored face keeps the names on screen.
    if (BoxOf(landmarks, 0, kEyePoints).x0 > BoxOf(landmarks, kEyePoints, kEyePoints).x0) {
        for (int y = 0; y < drawn.rows; ++y) {
            uint8_t* row = drawn.ptr<uint8_t>(y);
            for (int x = 0; x < drawn.cols; ++x) {
                // Flipping the lowest bit swaps 0 with 1 and 2 with 3. This relies on the eyes and
                // brows holding the labels 0 to 3 as left and right pairs, so keep that order in
                // ErrorWindow.
                if (row[x] <= 3) row[x] ^= 1;
            }
        }
    }
    // 255 marks pixels outside the paste mask. It must stay above every window's number, because
    // MeasureAgainstReference skips labels from kErrorWindowCount up.
    labels = cv::Mat(mask.rows, mask.cols, CV_8UC1, cv::Scalar(255));
    for (int y = 0; y < mask.rows; ++y) {
        const float* m = mask.ptr<float>(y);
        const uint8_t* d = drawn.ptr<uint8_t>(y);
        uint8_t* l = labels.ptr<uint8_t>(y);
        for (int x = 0; x < mask.cols; ++x) {
            if (m[x] > 0.0f) l[x] = d[x];
        }
    }
    return Status::Success();
}

// Labels the pixels, then gathers each one's error into its window and, except on the plate, into
// the face's total. The landmarks should be those of the drawn face, since they place the windows.
Status MeasureAgainstReference(const cv::Mat& output, const cv::Mat& reference, const cv::Mat& mask,
                               std::span<const Point2d> landmarks, ReferenceError& error) {
    if (output.type() != CV_32FC3 || reference.type() != CV_32FC3 || output.size() != reference.size() ||
        mask.size() != output.size()) {
        return Invalid("The output, the reference and the mask must be frames of one size.");
    }
    Status status = LabelWindows(landmarks, mask, error.labels);
    if (!status.ok()) return status;
    error.map = cv::Mat::zeros(output.rows, output.cols, CV_32FC1);
    std::array<double, kErrorWindowCount> sums{};
    // Cleared so that an `error` used before does not add its old counts to the new ones.
    error.windows = {};
    error.face = {};
    double faceSum = 0.0;
    for (int y = 0; y < output.rows; ++y) {
        const float* o = output.ptr<float>(y);
        const float* r = reference.ptr<float>(y);
        const uint8_t* l = error.labels.ptr<uint8_t>(y);
        float* e = error.map.ptr<float>(y);
        for (int x = 0; x < output.cols; ++x) {
            if (l[x] >= kErrorWindowCount) continue;
            double largest = 0.0;
            // The largest channel counts, not the average: differences of 0.02, 0.01 and 0.04 give
            // 0.04 * 255 = 10.2 levels.
            for (int c = 0; c < 3; ++c) largest = std::max(largest, std::fabs(double(o[3 * x + c]) - r[3 * x + c]));
            const double levels = 255.0 * largest;
            e[x] = static_cast<float>(levels);
            WindowError& w = error.windows[l[x]];
            sums[l[x]] += levels;
            ++w.pixels;
            w.largest = std::max(w.largest, levels);
            if (l[x] != static_cast<int>(ErrorWindow::Plate)) {
                faceSum += levels;
                ++error.face.pixels;
                error.face.largest = std::max(error.face.largest, levels);
            }
        }
    }
    for (int i = 0; i < kErrorWindowCount; ++i) {
        // An empty window has nothing to divide by and keeps its reset mean; its pixel count of 0
        // tells it from a perfect match.
        if (error.windows[i].pixels > 0) error.windows[i].mean = sums[i] / error.windows[i].pixels;
    }
    // Weighted by pixels, so it is not the average of the windows' means.
    if (error.face.pixels > 0) error.face.mean = faceSum / error.face.pixels;
    return Status::Success();
}

// Copies a bottom-up image into a top-down RGB matrix, reading the last row in memory first.
// `components` is the number of floats per pixel and must be at least 3; those after the third are
// dropped. The new matrix has no gaps between rows, as LocateFace requires.
cv::Mat RgbRowsOfBottomUp(const float* pixels, int width, int height, int components) {
    cv::Mat rgb(height, width, CV_32FC3);
    for (int y = 0; y < height; ++y) {
        const float* in = pixels + static_cast<size_t>(height - 1 - y) * width * components;
        float* out = rgb.ptr<float>(y);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) out[3 * x + c] = in[x * components + c];
        }
    }
    return rgb;
}

}  // namespace velmora::host::reference
