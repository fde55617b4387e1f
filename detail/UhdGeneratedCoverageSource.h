#pragma once

// The light stand-in for a UHD detail source when only the generated-detail limit of a frame is
// needed and its photograph is not at hand: the native crop side, the face alignment and the face
// support at native resolution.

#include <span>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "detail/UhdModes.h"

namespace velmora {

struct UhdDetailReprojectionInput;
struct UhdDetailReprojectionDiagnostics;

struct UhdGeneratedCoverageSource {
    int dimension = 0;            // native crop side n, 512 to 2048
    double alignment_dx = 0.0;    // offset of the photograph's 512 crop, 512-grid pixels; 0 when
    double alignment_dy = 0.0;    // the alignment was not accepted
    std::vector<float> coverage;  // n x n: the face support resized to the native crop

    UhdGeneratedCoverageSource() = default;
    UhdGeneratedCoverageSource(const UhdGeneratedCoverageSource&) = default;
    UhdGeneratedCoverageSource& operator=(const UhdGeneratedCoverageSource&) = default;
    // Moving takes over every field and leaves the moved-from coverage empty.
    UhdGeneratedCoverageSource(UhdGeneratedCoverageSource&& other) noexcept;
    UhdGeneratedCoverageSource& operator=(UhdGeneratedCoverageSource&& other) noexcept;
    ~UhdGeneratedCoverageSource() = default;

    // The dimension is in range, the coverage holds n x n values and both offsets are finite.
    bool valid() const;
};

// Prepares the coverage source of `frame` under the 512 working `crop`: the face support of the
// landmarks at the native crop side and the offset of the photograph's crop against `neutral` (the
// generated neutral face, 512 x 512 RGB interleaved). The frame's 512 crop is sampled only when
// the options carry no precomputed alignment and the landmarks are not the 203-point set. `out` is
// reset first and filled only on success. Status 7 for invalid input, 1 when cancelled, 11 for
// image-library errors and when memory runs out.
Status PrepareUhdGeneratedCoverageSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                         std::span<const Point2d> landmarks, const std::vector<float>& neutral,
                                         UhdGeneratedCoverageSource& out, const UhdDetailExecutionOptions& options);

// The same for a frame that is not at hand, known only by its size: the options must carry the
// precomputed alignment, and no pixel is read.
Status PrepareUhdGeneratedCoverageSource(int width, int height, const CropTransform& crop,
                                         std::span<const Point2d> landmarks, const std::vector<float>& neutral,
                                         UhdGeneratedCoverageSource& out, const UhdDetailExecutionOptions& options);

// The generated-detail limit (a 512 map in `out`) of the edit described by `input`, whose `source`
// is not read and may be null. `out` is cleared first and stays empty after a failure, and also
// when the frame shows no edit or no feature envelope. The diagnostics (may be null) are written
// on every exit. Status 7 for invalid input, 1 when cancelled, 11 for image-library errors and
// when memory runs out.
Status ReprojectUhdGeneratedCoverage(const UhdDetailReprojectionInput& input,
                                     const UhdGeneratedCoverageSource& coverageSource, std::vector<float>& out,
                                     UhdDetailReprojectionDiagnostics* diagnostics,
                                     const UhdDetailExecutionOptions& options);

}  // namespace velmora
