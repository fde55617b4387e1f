#pragma once

// The largest scratch memory a render attempt's stages needed, kept per thread so that recording
// needs no lock. The render attempt clears its thread's peaks when it starts; its memory report reads
// and clears them at the end. Work done on other threads raises those threads' peaks.

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::detail {

inline constexpr std::size_t kUhdDetailScratchSlot = 0;
inline constexpr std::size_t kGeneratedDetailScratchSlot = 1;
inline constexpr std::size_t kStabilizerScratchSlot = 2;

using RenderScratchPeaks = std::array<uint64_t, 3>;

// The calling thread's peaks in bytes (UHD detail, generated detail, stabilizer), zero when the
// thread starts.
RenderScratchPeaks& RenderScratchThreadPeaks() noexcept;

// Raises the calling thread's peak in `slot` to `bytes` when that is larger; a slot outside the
// three does nothing.
void RaiseRenderScratchPeak(std::size_t slot, uint64_t bytes) noexcept;

}  // namespace velmora::detail
