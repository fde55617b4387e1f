/*
 * Forwards the compositor's mask combining and motion blur to the functions that do the work,
 * through one shared object.
 */
#include "detail/CompositeRefinements.h"

#include "detail/PasteBackMaskInternal.h"
#include "motion/MotionBlur.h"

namespace velmora {
namespace {

class Refinements final : public native::FaceCompositeRefinements {
public:
    cv::Mat CombineMasks(const cv::Mat& a, const cv::Mat& b) const override {
        return CombinedDetailPasteBackMask(a, b);
    }

    Status BlurAlongVelocity(const cv::Mat& layer, const cv::Mat& velocity, double shutterFraction,
                             cv::Mat& blurred) const override {
        return MotionBlurAlongVelocity(layer, velocity, shutterFraction, blurred, {}, nullptr);
    }
};

}  // namespace

const native::FaceCompositeRefinements& DetailCompositeRefinements() {
    // Built on the first call; the language makes that initialisation thread-safe, so concurrent
    // first callers get the same object.
    static const Refinements refinements;
    return refinements;
}

}  // namespace velmora
