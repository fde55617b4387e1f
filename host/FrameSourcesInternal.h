#pragma once

// Where the headless host's source clip comes from and where rendered frames go.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Status.h"
#include "host/FrameFilesInternal.h"

namespace velmora::host {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual int64_t First() const = 0;
    virtual int64_t Last() const = 0;
    // Reads one frame of the range; may be called from several threads at once.
    virtual Status Read(int64_t frame, FloatFrame& out) const = 0;
    // Reads one frame that must be of the clip's size: a frame of another size is refused naming
    // it (a file before its samples are converted).
    virtual Status ReadSized(int64_t frame, FrameSize clip, FloatFrame& out) const;
    // A name for the frame in identifiers and messages (its file path, for files).
    virtual std::string Name(int64_t frame) const = 0;
    // The media file behind the clip, which a host that names source files reports to the effect
    // ("OfxImageEffectPropSrcFilePath"); empty when there is none.
    virtual std::string FilePath() const { return {}; }
};

// Numbered image files; a pattern without a frame number repeats one file.
class FileFrameSource final : public FrameSource {
public:
    FileFrameSource(std::string pattern, int64_t first, int64_t last);
    int64_t First() const override { return first_; }
    int64_t Last() const override { return last_; }
    Status Read(int64_t frame, FloatFrame& out) const override;
    Status ReadSized(int64_t frame, FrameSize clip, FloatFrame& out) const override;
    std::string Name(int64_t frame) const override;
    // The file of the first frame.
    std::string FilePath() const override;

private:
    std::string pattern_;
    int64_t first_;
    int64_t last_;
};

// Frames held in memory, numbered from first; `filePath` stands for the file they came from.
class MemoryFrameSource final : public FrameSource {
public:
    MemoryFrameSource(std::vector<FloatFrame> frames, int64_t first = 0, std::string filePath = {});
    int64_t First() const override { return first_; }
    int64_t Last() const override { return first_ + static_cast<int64_t>(frames_.size()) - 1; }
    Status Read(int64_t frame, FloatFrame& out) const override;
    std::string Name(int64_t frame) const override;
    std::string FilePath() const override { return filePath_; }

private:
    std::vector<FloatFrame> frames_;
    int64_t first_;
    std::string filePath_;
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Takes one rendered frame; may be called from several threads at once.
    virtual Status Write(int64_t frame, const FloatFrame& image) = 0;
};

class MemoryFrameSink final : public FrameSink {
public:
    Status Write(int64_t frame, const FloatFrame& image) override;
    std::map<int64_t, FloatFrame> Frames() const;

private:
    mutable std::mutex mutex_;
    std::map<int64_t, FloatFrame> frames_;
};

}  // namespace velmora::host
