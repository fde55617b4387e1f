#pragma once

// The native-resolution source of the UHD detail path for one frame: the photograph's crop at up to
// 2048 pixels a side, its fine detail as a clamped high-pass residual (optionally denoised over
// neighbouring frames), the face support at that resolution, and the photograph's offset against
// the generated neutral face.

#include <cstdint>
#include <span>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "detail/UhdModes.h"
#include "detail/UhdTemporalDiagnostics.h"
#include "image/PlateGrain.h"

namespace velmora {

// Image vectors hold rows top to bottom with interleaved channels and no gaps.
struct UhdDetailSource {
    int dimension = 0;          // side n of the native crop, 512 to 2048
    double crop_extent = 0.0;   // the crop side in frame pixels
    double alignment_dx = 0.0;  // accepted offset of the photograph's 512 crop, 512-crop pixels
    double alignment_dy = 0.0;
    std::vector<float> detail_residual;  // n x n x 3 within +-0.18; fused over time when neighbours were
    std::vector<float> face_support;     // n x n
    std::vector<float> fine_detail;      // n x n x 3, the current frame's finest band; may be empty
    std::vector<float> photograph;       // n x n x 3; denoised when neighbours were fused
    std::vector<float> temporal_detail;  // n x n x 3 fused minus own residual; empty without fusion
    PlateNoiseModel noise_model;
    std::vector<float> grain_share;  // 512 x 512 in [0, 1]; empty unless grain was asked and fused

    UhdDetailSource() = default;
    UhdDetailSource(const UhdDetailSource&) = default;
    UhdDetailSource& operator=(const UhdDetailSource&) = default;
    // Moving takes over every buffer and leaves the moved-from source's vectors empty.
    UhdDetailSource(UhdDetailSource&& other) noexcept;
    UhdDetailSource& operator=(UhdDetailSource&& other) noexcept;
    ~UhdDetailSource() = default;

    // The dimension is in range and every present layer has its size; the residual may be missing
    // only when the photograph is there.
    bool valid() const;
};

// A neighbour frame `offset` frames from the current one.
struct UhdDetailTemporalFrame {
    int offset = 0;
    FloatRgbFrame frame;
};

// Prepares the source of `frame` under the 512 working `crop`. `neutral` is the generated neutral
// face, 512 x 512 RGB interleaved. With a denoise mode other than Off, the neighbours within its
// radius are aligned with the current frame and fused into its residual. `out` is reset first and
// filled only on success; the diagnostics (may be null) are written on every exit.
Status PrepareTemporalUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                      std::span<const Point2d> landmarks, const std::vector<float>& neutral,
                                      UhdDetailTemporalDenoiseMode mode,
                                      std::span<const UhdDetailTemporalFrame> neighbours, UhdDetailSource& out,
                                      UhdDetailTemporalDiagnostics* diagnostics,
                                      const UhdDetailExecutionOptions& options);
Status PrepareTemporalUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                      std::span<const Point2d> landmarks, const std::vector<float>& neutral,
                                      UhdDetailTemporalDenoiseMode mode,
                                      std::span<const UhdDetailTemporalFrame> neighbours, UhdDetailSource& out,
                                      UhdDetailTemporalDiagnostics* diagnostics);

// The single-frame source: no neighbours, no denoise, no diagnostics.
Status PrepareUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop, std::span<const Point2d> landmarks,
                              const std::vector<float>& neutral, UhdDetailSource& out);
Status PrepareUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop, std::span<const Point2d> landmarks,
                              const std::vector<float>& neutral, UhdDetailSource& out,
                              const UhdDetailExecutionOptions& options);

}  // namespace velmora
