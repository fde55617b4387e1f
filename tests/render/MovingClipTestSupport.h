#pragma once

// A short clip of synthetic host frames whose face may move from frame to frame, served by time.

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "RenderAttemptTestSupport.h"

namespace velmora::native::testing {

// A clip of host frames: frame t shows the white face square moved `step` pixels right per frame
// on a background of `grey` (tests pick their own grey so that no two tests share frame contents).
class Clip {
public:
    Clip(int frames, float grey, int step, int side = 96, int size = 640) {
        for (int t = 0; t < frames; ++t) {
            frames_.emplace_back(size, size, 4, grey);
            frames_.back().Square(size / 2 + 4 - side / 2 + step * t, size / 2 + 4 - side / 2, side, 1.0f);
        }
        step_ = step;
        side_ = side;
    }
    // Paints the face square of every frame with cells of `cell` pixels whose brightness lies in
    // [low, 1], fixed to the square, so that the face has texture that moves with it.
    Clip& Textured(float low, int cell) {
        const int size = Size();
        for (size_t t = 0; t < frames_.size(); ++t) {
            const int left = size / 2 + 4 - side_ / 2 + step_ * static_cast<int>(t);
            const int top = size / 2 + 4 - side_ / 2;
            for (int row = 0; row < side_; ++row) {
                for (int column = 0; column < side_; ++column) {
                    // A small integer hash of the cell: the same pattern in every frame.
                    uint32_t h = static_cast<uint32_t>(column / cell) * 73856093u ^
                                 static_cast<uint32_t>(row / cell) * 19349663u;
                    h = (h ^ (h >> 13)) * 1274126177u;
                    const float value = low + (1.0f - low) * static_cast<float>((h >> 8) & 255u) / 255.0f;
                    float* p = frames_[t].At(left + column, top + row);
                    for (int c = 0; c < 3; ++c) p[c] = value;
                }
            }
        }
        return *this;
    }
    HostFrame& At(double time) { return frames_[static_cast<size_t>(std::lround(time))]; }
    int Count() const { return static_cast<int>(frames_.size()); }
    int Size() const { return frames_.front().width; }

    // Serves the frame of the request's time, and the controls of `controlsAt` when it has the time.
    TimedAnswer Answer(const std::map<std::string, double>& overrides,
                       const std::map<long, std::map<std::string, double>>& controlsAt = {}) {
        return [this, overrides, controlsAt](const RenderDataRequest& request, RenderDataResponse& response) {
            const long frame = std::lround(request.time);
            if (request.kind == RenderRequestKind::SourceImage && frame >= 0 && frame < Count()) {
                response.image = LendHostFrame(At(request.time), request.sequence, false);
            } else if (request.kind == RenderRequestKind::Settings) {
                auto merged = overrides;
                const auto found = controlsAt.find(frame);
                if (found != controlsAt.end()) {
                    for (const auto& [name, value] : found->second) merged[name] = value;
                }
                response.settings = DefaultSettings(merged);
            }
        };
    }

private:
    std::vector<HostFrame> frames_;
    int step_ = 0;
    int side_ = 0;
};

// A sequential render of the clip's frame at `time`.
inline ProductionRenderArguments RenderOf(const Clip& clip, double time) {
    ProductionRenderArguments arguments = FinalRender();
    arguments.time = time;
    arguments.renderWindow = RenderRect{0, 0, clip.Size(), clip.Size()};
    arguments.sourceFirstFrame = 0.0;
    arguments.sourceLastFrame = clip.Count() - 1.0;
    return arguments;
}

}  // namespace velmora::native::testing
