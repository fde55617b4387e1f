#pragma once

// The 203-point landmark model on a 224 x 224 RGB face crop, and the refinement of a generated
// 512 x 512 face around landmarks it already has. The refiner has no lock: Refine and
// RefineGeneratedCrop may run on several threads at once; Load, move and destruction must not
// overlap any other use.

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora {

inline constexpr const char* kLandmarkModelFileName = "landmark.onnx";

class LandmarkRefiner {
public:
    LandmarkRefiner();
    ~LandmarkRefiner();
    LandmarkRefiner(LandmarkRefiner&& other) noexcept;
    LandmarkRefiner& operator=(LandmarkRefiner&& other) noexcept;
    LandmarkRefiner(const LandmarkRefiner&) = delete;
    LandmarkRefiner& operator=(const LandmarkRefiner&) = delete;

    // Loads on the CPU.
    Status Load(const std::filesystem::path& model);
    // A failed load leaves the refiner as it was.
    Status Load(const std::filesystem::path& model, const inference::ProviderSelection& selection);

    // crop: 224 x 224 interleaved RGB floats, rows without padding. On success landmarks holds the
    // 203 points in crop pixels; on failure it is left as it was.
    Status Refine(const float* crop, std::vector<Point2d>& landmarks) const;
    // crop: 512 x 512 interleaved RGB floats; landmarks: that face's 203 points in crop pixels.
    Status RefineGeneratedCrop(const float* crop, std::span<const Point2d> landmarks,
                               std::vector<Point2d>& refined) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
