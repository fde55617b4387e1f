/*
 * Serves a clip's frames by number, from image files or from memory, and collects rendered frames
 * in a map. Both sources refuse a number outside their range with NoFrame before touching any
 * data. Reads change no member, while the sink's map is shared between threads and guarded by its
 * mutex.
 */
#include "host/FrameSourcesInternal.h"

namespace velmora::host {

Status FrameSource::ReadSized(int64_t frame, FrameSize clip, FloatFrame& out) const {
    if (Status read = Read(frame, out); !read.ok()) return read;
    // The size is known only after the full read, so on a mismatch `out` already holds the refused
    // frame.
    if (out.width != clip.width || out.height != clip.height) {
        return FrameSizeMismatch(Name(frame), out.width, out.height, clip);
    }
    return Status::Success();
}

FileFrameSource::FileFrameSource(std::string pattern, int64_t first, int64_t last)
    : pattern_(std::move(pattern)), first_(first), last_(last) {}

Status FileFrameSource::Read(int64_t frame, FloatFrame& out) const {
    if (frame < first_ || frame > last_) {
        return Status::Error(StatusCode::NoFrame, "frame " + std::to_string(frame) + " is outside the source clip");
    }
    return ReadImageFile(FramePath(pattern_, frame), out);
}

Status FileFrameSource::ReadSized(int64_t frame, FrameSize clip, FloatFrame& out) const {
    if (frame < first_ || frame > last_) {
        return Status::Error(StatusCode::NoFrame, "frame " + std::to_string(frame) + " is outside the source clip");
    }
    // Handing the clip size down lets a wrong-sized file be refused before conversion, which the
    // base version cannot do.
    return ReadImageFile(FramePath(pattern_, frame), out, clip);
}

std::string FileFrameSource::Name(int64_t frame) const { return FramePath(pattern_, frame); }

std::string FileFrameSource::FilePath() const { return FramePath(pattern_, first_); }

MemoryFrameSource::MemoryFrameSource(std::vector<FloatFrame> frames, int64_t first, std::string filePath)
    : frames_(std::move(frames)), first_(first), filePath_(std::move(filePath)) {}

Status MemoryFrameSource::Read(int64_t frame, FloatFrame& out) const {
    // Keeps the index below in bounds: three frames from 10 give 10..12, and 12 reads index 2.
    // With no frames Last() is First() - 1, so every number is refused.
    if (frame < First() || frame > Last()) {
        return Status::Error(StatusCode::NoFrame, "frame " + std::to_string(frame) + " is outside the source clip");
    }
    out = frames_[static_cast<size_t>(frame - first_)];
    return Status::Success();
}

std::string MemoryFrameSource::Name(int64_t frame) const { return "memory frame " + std::to_string(frame); }

Status MemoryFrameSink::Write(int64_t frame, const FloatFrame& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A frame written twice keeps the later image.
    frames_[frame] = image;
    return Status::Success();
}

std::map<int64_t, FloatFrame> MemoryFrameSink::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so later writes don't alter it.
    return frames_;
}

}  // namespace velmora::host
