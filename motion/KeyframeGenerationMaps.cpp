/*
 * Carries up to four keyframes into the current 512 x 512 crop and mixes them by weight and trust.
 * KeyframeGenerationMap produces sampling positions in the form the samples' maps expect; the
 * interpolators resample each source through its map and average the results pixel by pixel.
 * Contribution is the shared rule for how much a sample counts, in the image blend as well as in
 * the amount maps. Public functions validate first and assign results last, so a failure leaves
 * the outputs empty. ApplyKeyframeRegion limits a finished blend to a region. Row loops write only
 * to their own rows, so they can run in parallel.
 */
#include "motion/KeyframeGenerationMaps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/Resample.h"
#include "motion/KeyframeImageLoopsInternal.h"

namespace velmora {
namespace {

constexpr int kSide = 512;
constexpr double kLastPixel = kSide - 1.0;
constexpr size_t kMaxSamples = 4;
// The excess of 0.000001 admits shares that should total one but land slightly above it through
// rounding; the blends cap the total at 1 again.
constexpr double kWeightLimit = 1.000001;
constexpr double kSmallestDeterminant = 1e-6;

bool Finite(const std::array<double, 9>& m) {
    return std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
}

// Checks layout only, not values: a sample map may hold NaN or infinity at some pixels, and
// Covered drops those pixels one by one.
bool IsWorkingImage(const cv::Mat& m, int type) {
    return !m.empty() && m.dims == 2 && m.type() == type && m.rows == kSide && m.cols == kSide;
}

bool IsOptionalTrust(const cv::Mat& trust) { return trust.empty() || IsWorkingImage(trust, CV_32FC1); }

bool ValidAmount(double amount) { return std::isfinite(amount) && amount >= 0.0 && amount <= 1.0; }

bool ValidWeight(double weight) { return std::isfinite(weight) && weight >= 0.0; }

bool Covered(const cv::Vec2f& position) {
    // NaN fails both comparisons and so never counts.
    return position[0] >= 0.0f && position[0] <= kLastPixel && position[1] >= 0.0f && position[1] <= kLastPixel;
}

// Trust read clamped to [0, 1]; NaN counts as no trust.
double TrustAt(const cv::Mat& trust, int row, int column) {
    // No trust map means full trust, so the weight alone decides.
    if (trust.empty()) return 1.0;
    const double t = trust.ptr<float>(row)[column];
    // The negated test matters: NaN > 0 is false, so NaN returns 0 here instead of reaching
    // std::min.
    if (!(t > 0.0)) return 0.0;
    return std::min(t, 1.0);
}

// The sample's contribution c at a pixel: 0 when it does not count.
double Contribution(const cv::Mat& map, const cv::Mat& trust, double weight, int row, int column) {
    if (!Covered(map.ptr<cv::Vec2f>(row)[column])) return 0.0;
    // A trust of 0.5 and a weight of 0.6 give 0.3. The contribution is not normalised, so the sum
    // over the samples also tells how strongly to blend.
    const double c = TrustAt(trust, row, column) * weight;
    return c > 0.0 ? c : 0.0;
}

// Call only after every weight has passed ValidWeight: a NaN sum would compare false against the
// limit and be accepted.
template <typename Sample>
double WeightSum(std::span<const Sample> samples) {
    double sum = 0.0;
    for (const Sample& sample : samples) sum += sample.weight;
    return sum;
}

Status WeightLimitFailure() {
    return Status::Error(StatusCode::InvalidArgument, "Keyframe weights must sum to at most one.");
}

Status LibraryFailure(const char* operation, const std::exception& error) {
    return Status::Error(StatusCode::Internal, std::string(operation) + " failed: " + error.what());
}

Status MemoryFailure(const char* operation) {
    return Status::Error(StatusCode::Internal, std::string(operation) + " ran out of memory.");
}

// Every result row is examined on the calling thread after the parallel loop.
bool AllFinite(const cv::Mat& image) { return cv::checkRange(image); }

Status BuildGenerationMap(const CropTransform& current, const CropTransform& keyframe, const cv::Mat& flow,
                          cv::Mat& map, const KeyframeExecutionOptions& options) {
    cv::Mat result(kSide, kSide, CV_32FC2);
    // One byte per row lets threads mark different rows without a data race; a vector of bool
    // packs its flags together and would not.
    std::vector<uint8_t> rowFinite(kSide, 1);
    const std::array<double, 9>& a = current.cropToImage;
    const std::array<double, 9>& b = keyframe.imageToCrop;
    RunKeyframeRows(kSide, options, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec2f* displacement = flow.empty() ? nullptr : flow.ptr<cv::Vec2f>(y);
            cv::Vec2f* out = result.ptr<cv::Vec2f>(y);
            bool finite = true;
            for (int x = 0; x < kSide; ++x) {
                double qx = x;
                double qy = y;
                // The flow is in current-crop pixels, so it has to be added before the transforms.
                if (displacement != nullptr) {
                    qx += displacement[x][0];
                    qy += displacement[x][1];
                }
                // A zero divisor gives infinity or NaN, which carries through to kx and ky and is
                // caught below.
                const double fw = a[6] * qx + a[7] * qy + a[8];
                const double fx = (a[0] * qx + a[1] * qy + a[2]) / fw;
                const double fy = (a[3] * qx + a[4] * qy + a[5]) / fw;
                const double kw = b[6] * fx + b[7] * fy + b[8];
                const float kx = static_cast<float>((b[0] * fx + b[1] * fy + b[2]) / kw);
                const float ky = static_cast<float>((b[3] * fx + b[4] * fy + b[5]) / kw);
                // Tested after narrowing, so a value too large for a float fails as well.
                finite = finite && std::isfinite(kx) && std::isfinite(ky);
                out[x] = cv::Vec2f(kx, ky);
            }
            rowFinite[static_cast<size_t>(y)] = finite ? 1 : 0;
        }
    });
    if (std::find(rowFinite.begin(), rowFinite.end(), uint8_t{0}) != rowFinite.end()) {
        return Status::Error(StatusCode::InvalidArgument, "Keyframe generation map is not finite.");
    }
    map = result;
    return Status::Success();
}

// The checks shared by the generation blend and its amount (the generation itself aside).
bool ValidSampleFrame(const KeyframeSample& sample) {
    return IsWorkingImage(sample.map, CV_32FC2) && ValidWeight(sample.weight) && IsOptionalTrust(sample.trust);
}

// Averages the counting samples by contribution and moves the pixel towards that mean by h. With
// contributions 0.3 and 0.2, values 0.8 and 0.3, an own value of 0.1 and amount 1, the total is
// 0.5, the mean 0.30 / 0.5 = 0.6 and the result 0.1 + 0.5 x 0.5 = 0.35. On entry result must
// already hold the current image, since own is read from it.
template <int Channels>
void BlendGenerations(std::span<const KeyframeSample> samples, const std::vector<cv::Mat>& resampled, double amount,
                      cv::Mat& result, const KeyframeExecutionOptions& options) {
    RunKeyframeRows(kSide, options, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* out = result.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                double total = 0.0;
                std::array<double, Channels> sum{};
                for (size_t i = 0; i < samples.size(); ++i) {
                    const double c = Contribution(samples[i].map, samples[i].trust, samples[i].weight, y, x);
                    // Skipped instead of added with weight zero, because zero times a NaN value
                    // would still spoil the sum.
                    if (c <= 0.0) continue;
                    total += c;
                    const float* value = resampled[i].ptr<float>(y) + x * Channels;
                    for (int k = 0; k < Channels; ++k) sum[k] += c * value[k];
                }
                if (total <= 0.0) continue;
                const double h = std::min(1.0, total) * amount;
                float* pixel = out + x * Channels;
                for (int k = 0; k < Channels; ++k) {
                    const double own = pixel[k];
                    pixel[k] = static_cast<float>(own + h * (sum[k] / total - own));
                }
            }
        }
    });
}

Status BlendGenerationsChecked(std::span<const KeyframeSample> samples, const cv::Mat& current, double amount,
                               cv::Mat& output, const KeyframeExecutionOptions& options) {
    ResampleOptions resample;
    resample.shape = kDecodedCubicShape;
    resample.border = ResampleBorder::Replicate;
    resample.clamp = ResampleClamp::UnitRange;
    resample.prefilterSigma = 0.0;
    // All sources are resampled before any blending, so a failed resample returns while output is
    // still empty.
    std::vector<cv::Mat> resampled(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const Status status = ResampleRemap(*samples[i].generation, samples[i].map, resample, resampled[i]);
        if (!status.ok()) return status;
    }
    cv::Mat result = current.clone();
    // The channel count fixes the pixel stride at compile time. The caller admits 1 to 4 channels
    // only, so default means 4.
    switch (current.channels()) {
        case 1: BlendGenerations<1>(samples, resampled, amount, result, options); break;
        case 2: BlendGenerations<2>(samples, resampled, amount, result, options); break;
        case 3: BlendGenerations<3>(samples, resampled, amount, result, options); break;
        default: BlendGenerations<4>(samples, resampled, amount, result, options); break;
    }
    if (!AllFinite(result)) return Status::Error(StatusCode::Internal, "Keyframe interpolation is not finite.");
    output = result;
    return Status::Success();
}

// Jacobian of the map at a pixel by central differences (one-sided at the crop's edges).
struct Jacobian {
    double a = 0.0, b = 0.0, c = 0.0, d = 0.0;  // [[a, b], [c, d]] = d(map)/d(x, y)
};

// The step is 2 inside the crop and 1 at its edges, never 0. For a map with X = 2x, pixel 5 gives
// (12 - 8) / 2 = 2 and pixel 0 gives (2 - 0) / 1 = 2.
Jacobian MapJacobian(const cv::Mat& map, int y, int x) {
    const int left = std::max(x - 1, 0);
    const int right = std::min(x + 1, kSide - 1);
    const int up = std::max(y - 1, 0);
    const int down = std::min(y + 1, kSide - 1);
    const cv::Vec2f& l = map.ptr<cv::Vec2f>(y)[left];
    const cv::Vec2f& r = map.ptr<cv::Vec2f>(y)[right];
    const cv::Vec2f& u = map.ptr<cv::Vec2f>(up)[x];
    const cv::Vec2f& w = map.ptr<cv::Vec2f>(down)[x];
    const double dx = right - left;
    const double dy = down - up;
    return {(static_cast<double>(r[0]) - l[0]) / dx, (static_cast<double>(w[0]) - u[0]) / dy,
            (static_cast<double>(r[1]) - l[1]) / dx, (static_cast<double>(w[1]) - u[1]) / dy};
}

// A displacement v read from the keyframe is in keyframe pixels, so it is multiplied by the
// inverse of the map's Jacobian to become current-crop pixels. Where the map doubles distances,
// the matrix is [[2, 0], [0, 2]] with determinant 4, and v = (6, 2) becomes (2 x 6 / 4, 2 x 2 / 4)
// = (3, 1).
Status BlendDisplacementsChecked(std::span<const KeyframeDisplacementSample> samples, double amount,
                                 cv::Mat& displacement, cv::Mat& amountMap, const KeyframeExecutionOptions& options) {
    ResampleOptions resample;
    resample.shape = kCatmullRomShape;
    resample.border = ResampleBorder::Replicate;
    resample.clamp = ResampleClamp::SourceRange;
    resample.prefilterSigma = 0.0;
    std::vector<cv::Mat> resampled(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const Status status = ResampleRemap(*samples[i].displacement, samples[i].map, resample, resampled[i]);
        if (!status.ok()) return status;
    }
    // Pixels that no sample reaches keep a zero displacement and a zero amount, which tells the
    // caller to leave them alone.
    cv::Mat field(kSide, kSide, CV_32FC2, cv::Scalar::all(0));
    cv::Mat amounts(kSide, kSide, CV_32FC1, cv::Scalar::all(0));
    RunKeyframeRows(kSide, options, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            cv::Vec2f* out = field.ptr<cv::Vec2f>(y);
            float* outAmount = amounts.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                double total = 0.0, sumX = 0.0, sumY = 0.0;
                for (size_t i = 0; i < samples.size(); ++i) {
                    const KeyframeDisplacementSample& sample = samples[i];
                    const double c = Contribution(sample.map, sample.trust, sample.weight, y, x);
                    if (c <= 0.0) continue;
                    const Jacobian j = MapJacobian(sample.map, y, x);
                    // A determinant near zero means the map collapses here, and a negative one
                    // means it is mirrored; neither is inverted. A uniform scale of 0.0005 gives
                    // 0.00000025, below the limit. A skipped sample adds nothing to total either,
                    // so the amount can be lower than KeyframeGenerationAmount reports for the
                    // same maps.
                    const double det = j.a * j.d - j.b * j.c;
                    // An infinite neighbour would make the inverse undefined rather than small.
                    if (!(std::isfinite(det) && det > kSmallestDeterminant)) continue;
                    const cv::Vec2f& v = resampled[i].ptr<cv::Vec2f>(y)[x];
                    sumX += c * (j.d * v[0] - j.b * v[1]) / det;
                    sumY += c * (-j.c * v[0] + j.a * v[1]) / det;
                    total += c;
                }
                if (total <= 0.0) continue;
                // The mean is stored at full strength and the blend share separately; scaling the
                // field here as well would apply the share twice.
                out[x] = cv::Vec2f(static_cast<float>(sumX / total), static_cast<float>(sumY / total));
                outAmount[x] = static_cast<float>(std::min(1.0, total) * amount);
            }
        }
    });
    // The amounts need no check: they are a total capped at 1 times an amount already validated.
    if (!AllFinite(field)) return Status::Error(StatusCode::Internal, "Keyframe displacement is not finite.");
    displacement = field;
    amountMap = amounts;
    return Status::Success();
}

// Accepts a small overshoot, which ClampUnit removes before use. NaN must be ruled out beforehand,
// as ApplyKeyframeRegion does with checkRange.
bool UnitRange(const cv::Mat& image) {
    double low = 0.0, high = 0.0;
    cv::minMaxLoc(image, &low, &high);
    return low >= -0.0001 && high <= 1.0001;
}

cv::Mat ClampUnit(const cv::Mat& image) {
    cv::Mat clamped;
    cv::min(image, 1.0, clamped);
    cv::max(clamped, 0.0, clamped);
    return clamped;
}

}  // namespace

Status KeyframeGenerationMap(const CropTransform& current, const CropTransform& keyframe, const cv::Mat& flow,
                             cv::Mat& map, const KeyframeExecutionOptions& options) {
    map.release();
    const bool valid = Finite(current.cropToImage) && Finite(keyframe.imageToCrop) && current.size == kSide &&
                       keyframe.size == kSide &&
                       (flow.empty() || (IsWorkingImage(flow, CV_32FC2) && cv::checkRange(flow)));
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe generation map inputs.");
    try {
        return BuildGenerationMap(current, keyframe, flow, map, options);
    } catch (const std::bad_alloc&) {
        return MemoryFailure("Keyframe generation map");
    } catch (const std::exception& error) {
        return LibraryFailure("Keyframe generation map", error);
    }
}

Status InterpolateKeyframeGenerations(std::span<const KeyframeSample> samples, const cv::Mat& current, double amount,
                                      cv::Mat& output, const KeyframeExecutionOptions& options) {
    // Released before validation: output must not be the Mat that current refers to or that a
    // sample points to, or that input would be empty by the time it is checked.
    output.release();
    const bool validInputs = !current.empty() && current.dims == 2 && current.depth() == CV_32F &&
                             current.channels() >= 1 && current.channels() <= 4 && current.rows == kSide &&
                             current.cols == kSide && ValidAmount(amount) && !samples.empty() &&
                             samples.size() <= kMaxSamples;
    if (!validInputs) return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe interpolation inputs.");
    for (const KeyframeSample& sample : samples) {
        const bool validGeneration = sample.generation != nullptr && !sample.generation->empty() &&
                                     sample.generation->dims == 2 && sample.generation->type() == current.type() &&
                                     sample.generation->size() == current.size();
        if (!validGeneration || !ValidSampleFrame(sample)) {
            return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe sample.");
        }
    }
    if (WeightSum(samples) > kWeightLimit) return WeightLimitFailure();
    try {
        return BlendGenerationsChecked(samples, current, amount, output, options);
    } catch (const std::bad_alloc&) {
        return MemoryFailure("Keyframe interpolation");
    } catch (const std::exception& error) {
        return LibraryFailure("Keyframe interpolation", error);
    }
}

// Repeats the h of BlendGenerations from the same contributions, without looking at generation,
// which may be null here. Trust 0.5, weight 0.6 and amount 0.8 give 0.24.
Status KeyframeGenerationAmount(std::span<const KeyframeSample> samples, double amount, cv::Mat& amountMap,
                                const KeyframeExecutionOptions& options) {
    amountMap.release();
    if (!ValidAmount(amount) || samples.empty() || samples.size() > kMaxSamples) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe amount inputs.");
    }
    for (const KeyframeSample& sample : samples) {
        if (!ValidSampleFrame(sample)) return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe sample.");
    }
    if (WeightSum(samples) > kWeightLimit) return WeightLimitFailure();
    try {
        cv::Mat result(kSide, kSide, CV_32FC1, cv::Scalar::all(0));
        RunKeyframeRows(kSide, options, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                float* out = result.ptr<float>(y);
                for (int x = 0; x < kSide; ++x) {
                    double total = 0.0;
                    for (const KeyframeSample& sample : samples) {
                        total += Contribution(sample.map, sample.trust, sample.weight, y, x);
                    }
                    out[x] = static_cast<float>(std::min(1.0, total) * amount);
                }
            }
        });
        amountMap = result;
        return Status::Success();
    } catch (const std::bad_alloc&) {
        return MemoryFailure("Keyframe amount");
    } catch (const std::exception& error) {
        return LibraryFailure("Keyframe amount", error);
    }
}

Status InterpolateKeyframeDisplacement(std::span<const KeyframeDisplacementSample> samples, double amount,
                                       cv::Mat& displacement, cv::Mat& amountMap,
                                       const KeyframeExecutionOptions& options) {
    displacement.release();
    amountMap.release();
    if (!ValidAmount(amount) || samples.empty() || samples.size() > kMaxSamples) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe displacement inputs.");
    }
    for (const KeyframeDisplacementSample& sample : samples) {
        // The field must be finite everywhere, while the map is tested for layout only, because
        // unusable positions are skipped per pixel.
        const bool valid = sample.displacement != nullptr && IsWorkingImage(*sample.displacement, CV_32FC2) &&
                           cv::checkRange(*sample.displacement) && IsWorkingImage(sample.map, CV_32FC2) &&
                           ValidWeight(sample.weight) && IsOptionalTrust(sample.trust);
        if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe displacement sample.");
    }
    if (WeightSum(samples) > kWeightLimit) return WeightLimitFailure();
    try {
        return BlendDisplacementsChecked(samples, amount, displacement, amountMap, options);
    } catch (const std::bad_alloc&) {
        return MemoryFailure("Keyframe displacement");
    } catch (const std::exception& error) {
        return LibraryFailure("Keyframe displacement", error);
    }
}

// Runs the displacement blend once for each direction. Both runs use the same maps, trusts,
// weights and amount, and the amount map depends on nothing else, so the forward one holds for the
// backward flow too.
Status InterpolateKeyframeEditFlow(std::span<const KeyframeEditFlowSample> samples, double amount, cv::Mat& forwardFlow,
                                   cv::Mat& backwardFlow, cv::Mat& amountMap) {
    forwardFlow.release();
    backwardFlow.release();
    amountMap.release();
    if (samples.empty() || samples.size() > kMaxSamples || !ValidAmount(amount)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe edit flow inputs.");
    }
    for (const KeyframeEditFlowSample& sample : samples) {
        if (sample.forwardFlow == nullptr || sample.backwardFlow == nullptr) {
            return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe edit flow sample.");
        }
    }
    try {
        std::vector<KeyframeDisplacementSample> forward;
        std::vector<KeyframeDisplacementSample> backward;
        for (const KeyframeEditFlowSample& sample : samples) {
            // Copying a cv::Mat copies its header and shares the pixels, so the map and trust data
            // exist once.
            forward.push_back({sample.forwardFlow, sample.map, sample.trust, sample.weight});
            backward.push_back({sample.backwardFlow, sample.map, sample.trust, sample.weight});
        }
        const KeyframeExecutionOptions options;
        // Results stay in locals until both directions succeed; a failing backward blend thus
        // leaves all three outputs empty.
        cv::Mat blendedForward, blendedBackward, forwardAmount, backwardAmount;
        Status status = InterpolateKeyframeDisplacement(forward, amount, blendedForward, forwardAmount, options);
        if (!status.ok()) return status;
        status = InterpolateKeyframeDisplacement(backward, amount, blendedBackward, backwardAmount, options);
        if (!status.ok()) return status;
        forwardFlow = blendedForward;
        backwardFlow = blendedBackward;
        amountMap = forwardAmount;
        return Status::Success();
    } catch (const std::bad_alloc&) {
        return MemoryFailure("Keyframe edit flow");
    } catch (const std::exception& error) {
        return LibraryFailure("Keyframe edit flow", error);
    }
}

// Works as a per-pixel mix: own 0.2, keyframed 0.8 and region 0.25 give 0.2 + 0.25 x 0.6 = 0.35.
Status ApplyKeyframeRegion(const cv::Mat& own, const cv::Mat& keyframed, const cv::Mat& region, cv::Mat& output) {
    output.release();
    const bool validOwn = !own.empty() && own.dims == 2 && own.depth() == CV_32F && own.channels() >= 1 &&
                          own.channels() <= 4 && own.rows == own.cols && own.rows <= kSide;
    const bool valid = validOwn && !keyframed.empty() && keyframed.dims == 2 && keyframed.type() == own.type() &&
                       keyframed.size() == own.size() && IsWorkingImage(region, CV_32FC1) && cv::checkRange(region) &&
                       UnitRange(region);
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe region inputs.");
    try {
        // Clamped before the reduction, so the averaged weights stay within 0 to 1 too.
        cv::Mat r = ClampUnit(region);
        if (own.rows != kSide) {
            cv::Mat reduced;
            // For a side of 256 each weight averages a 2 x 2 block, so 1, 1, 0, 0 becomes 0.5 and
            // a hard region edge turns soft.
            cv::resize(r, reduced, own.size(), 0.0, 0.0, cv::INTER_AREA);
            r = reduced;
        }
        cv::Mat weights;
        if (own.channels() == 1) {
            weights = r;
        } else {
            // cv::multiply needs the same channel count in both operands, so the single weight
            // plane is repeated; the vector entries share its pixels.
            std::vector<cv::Mat> planes(static_cast<size_t>(own.channels()), r);
            cv::merge(planes, weights);
        }
        cv::Mat difference;
        cv::subtract(keyframed, own, difference);
        cv::Mat result;
        cv::multiply(difference, weights, result);
        cv::add(own, result, result);
        output = result;
        return Status::Success();
    } catch (const std::bad_alloc&) {
        return MemoryFailure("Keyframe region");
    } catch (const std::exception& error) {
        return LibraryFailure("Keyframe region", error);
    }
}

}  // namespace velmora
