#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <atomic>

#include "host/FrameFilesInternal.h"
#include "host/FrameSourcesInternal.h"
#include "platform/ui/MainQueue.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora::host::testing {

inline std::string PassThroughBundle() { return VELMORA_PASSTHROUGH_BUNDLE; }

// A fresh folder below the build's scratch root.
inline std::string MakeScratchFolder() { return test_support::MakeScratchFolder("host").string(); }

// Frames whose values are not multiples of 1/255, so that any arithmetic on the way shows up.
inline std::vector<FloatFrame> OddFrames(int count, int width, int height) {
    std::vector<FloatFrame> frames;
    for (int f = 0; f < count; ++f) {
        FloatFrame frame;
        frame.width = width;
        frame.height = height;
        frame.fileDepth = 32;
        frame.fileChannels = 4;
        frame.rgba.resize(static_cast<size_t>(width) * height * 4);
        for (size_t i = 0; i < frame.rgba.size(); ++i) {
            frame.rgba[i] = static_cast<float>((i * 7919 + static_cast<size_t>(f) * 104729) % 100003) / 100003.0f;
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Keeps frames like MemoryFrameSink and notes whether any arrived on the main thread.
class MemorySinkWithThreads final : public FrameSink {
public:
    Status Write(int64_t frame, const FloatFrame& image) override {
        if (platform::IsMainThread()) mainThread_.store(true);
        return frames_.Write(frame, image);
    }
    std::map<int64_t, FloatFrame> Frames() const { return frames_.Frames(); }
    bool WroteOnMainThread() const { return mainThread_.load(); }

private:
    MemoryFrameSink frames_;
    std::atomic<bool> mainThread_{false};
};

}  // namespace velmora::host::testing
