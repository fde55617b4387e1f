/*
 * Mixes motion and registration that arrive as flat float vectors into 512 x 512 displacement
 * images, each pixel by its own amount from 0 (keep) to 1 (take the given value). The edit-flow
 * blend changes a forward and backward pair together. The two carried functions share one check
 * and one rule for choosing the amount: one exposes the carried registration as a seed, the other
 * blends it into a field. Shapes and values are checked before the first write, so a rejected call
 * leaves the blended images as they were.
 */
#include <cmath>
#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "detail/AutomaticDetailInternal.h"

namespace velmora::uhd_reprojection {
namespace {

constexpr int kGrid = 512;
constexpr std::size_t kPixels = static_cast<std::size_t>(kGrid) * kGrid;

constexpr const char* kMotionShapeMessage = "Stabilized UHD edit motion must be 512 x 512 with an amount.";
constexpr const char* kMotionValueMessage = "Stabilized UHD edit motion must be finite with an amount in [0,1].";
constexpr const char* kCarriedShapeMessage = "A carried Auto registration must be 512 x 512 with an amount.";
constexpr const char* kCarriedValueMessage = "A carried Auto registration must be finite with an amount in [0,1].";
constexpr const char* kCarriedMissingMessage = "A carried Auto registration amount needs a carried registration.";

Status Invalid(const char* message) { return Status(StatusCode::InvalidArgument, message); }

bool IsField(const cv::Mat& m) { return m.rows == kGrid && m.cols == kGrid && m.type() == CV_32FC2; }

// Finite and in [0, 1]. A plain "< 0" lets -0 through and stops every other negative value,
// subnormal ones included.
bool ValidAmount(float a) { return std::isfinite(a) && !(a < 0.0f) && a <= 1.0f; }

// Every amount valid and the `components` values of every pixel finite.
bool ValidValues(const std::vector<float>& values, int components, const std::vector<float>& amount) {
    // Both vectors are indexed without a bounds test, so callers must compare their sizes with
    // kPixels first.
    for (std::size_t i = 0; i < kPixels; ++i) {
        if (!ValidAmount(amount[i])) return false;
        for (int c = 0; c < components; ++c) {
            if (!std::isfinite(values[i * static_cast<std::size_t>(components) + static_cast<std::size_t>(c)]))
                return false;
        }
    }
    return true;
}

// The registration's own amount wins over the fallback. The result is null when neither is given,
// which CheckCarried turns into an error.
const std::vector<float>* CarriedAmount(const std::vector<float>* registrationAmount,
                                        const std::vector<float>* fallbackAmount) {
    return registrationAmount != nullptr ? registrationAmount : fallbackAmount;
}

// The checks shared by the seed and the blend of a given carried registration.
Status CheckCarried(const std::vector<float>& registration, const std::vector<float>* amount) {
    if (amount == nullptr || registration.size() != 2 * kPixels || amount->size() != kPixels) {
        return Invalid(kCarriedShapeMessage);
    }
    if (!ValidValues(registration, 2, *amount)) return Invalid(kCarriedValueMessage);
    return Status::Success();
}

}  // namespace

// Two null inputs mean no stabilisation and succeed without looking at the flows; one without the
// other is an error.
Status BlendStabilizedEditFlow(const std::vector<float>* stabilizedMotion, const std::vector<float>* amount,
                               cv::Mat& forward, cv::Mat& backward) {
    if (stabilizedMotion == nullptr && amount == nullptr) return Status::Success();
    if (stabilizedMotion == nullptr || amount == nullptr || stabilizedMotion->size() != 4 * kPixels ||
        amount->size() != kPixels || !IsField(forward) || !IsField(backward)) {
        return Invalid(kMotionShapeMessage);
    }
    if (!ValidValues(*stabilizedMotion, 4, *amount)) return Invalid(kMotionValueMessage);

    for (int y = 0; y < kGrid; ++y) {
        cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
        cv::Vec2f* b = backward.ptr<cv::Vec2f>(y);
        for (int x = 0; x < kGrid; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * kGrid + static_cast<std::size_t>(x);
            const float a = (*amount)[i];
            if (!(a > 0.0f)) continue;
            // Four floats per pixel: forward x, y, then backward x, y. Pixel x = 3, y = 1 has i =
            // 515 and starts at float 2060.
            const float* s = stabilizedMotion->data() + 4 * i;
            // A linear step towards the given value: 4 with a target of 8 and an amount of 0.25
            // becomes 5.
            f[x][0] = f[x][0] + a * (s[0] - f[x][0]);
            f[x][1] = f[x][1] + a * (s[1] - f[x][1]);
            b[x][0] = b[x][0] + a * (s[2] - b[x][0]);
            b[x][1] = b[x][1] + a * (s[3] - b[x][1]);
        }
    }
    return Status::Success();
}

// Success with an empty seed means there is nothing to start from, so callers must test for it. A
// filled seed points into the two vectors, which must outlive it and must not be resized
// meanwhile.
Status CarriedRegistrationSeed(const std::vector<float>* registration, const std::vector<float>* registrationAmount,
                               const std::vector<float>* fallbackAmount, cv::Mat& seed, cv::Mat& seedAmount) {
    seed.release();
    seedAmount.release();
    if (registration == nullptr) return Status::Success();
    const std::vector<float>* amount = CarriedAmount(registrationAmount, fallbackAmount);
    const Status status = CheckCarried(*registration, amount);
    if (!status.ok()) return status;

    // An amount of zero everywhere counts as no carried registration.
    bool any = false;
    for (const float a : *amount) any = any || a > 0.0f;
    if (!any) return Status::Success();
    // Views, not copies: the matrices only read the caller's buffers.
    seed = cv::Mat(kGrid, kGrid, CV_32FC2, const_cast<float*>(registration->data()));
    seedAmount = cv::Mat(kGrid, kGrid, CV_32FC1, const_cast<float*>(amount->data()));
    return Status::Success();
}

Status BlendStabilizedRegistration(const std::vector<float>* registration, const std::vector<float>* registrationAmount,
                                   const std::vector<float>* fallbackAmount, cv::Mat& field) {
    // An amount given for a missing registration is an error, but a fallback amount alone is
    // simply ignored.
    if (registration == nullptr) {
        return registrationAmount != nullptr ? Invalid(kCarriedMissingMessage) : Status::Success();
    }
    const std::vector<float>* amount = CarriedAmount(registrationAmount, fallbackAmount);
    if (!IsField(field)) return Invalid(kCarriedShapeMessage);
    const Status status = CheckCarried(*registration, amount);
    if (!status.ok()) return status;

    for (int y = 0; y < kGrid; ++y) {
        cv::Vec2f* r = field.ptr<cv::Vec2f>(y);
        for (int x = 0; x < kGrid; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * kGrid + static_cast<std::size_t>(x);
            const float a = (*amount)[i];
            const float* c = registration->data() + 2 * i;
            // A full amount copies the value, because r + (c - r) can round to something other
            // than c and would keep a NaN already in the field.
            if (a >= 1.0f) {
                r[x] = cv::Vec2f(c[0], c[1]);
            } else if (a > 0.0f) {
                r[x][0] = r[x][0] + a * (c[0] - r[x][0]);
                r[x][1] = r[x][1] + a * (c[1] - r[x][1]);
            }
        }
    }
    return Status::Success();
}

}  // namespace velmora::uhd_reprojection
