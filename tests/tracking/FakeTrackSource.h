#pragma once

// A synthetic clip behind the TrackFrameSource interface: people with boxes that move linearly,
// shot cuts that change the frame signature, landmarks laid out inside each box, and counters and
// hooks for the cache tests. Configure it before any thread uses it; the counters and the cancel
// flag may be touched concurrently.

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracking/TrackFrameSource.h"

namespace velmora::testing {

struct FakePerson {
    int64_t from = 0;
    int64_t to = 0;  // inclusive
    double x = 0.0;  // box left at `from`
    double y = 0.0;
    double size = 100.0;
    double vx = 0.0;  // pixels per frame
    double vy = 0.0;
    double growth = 0.0;  // size change per frame
    double score = 0.9;
    int colourBin = 0;
    std::set<int64_t> hidden;

    bool Present(int64_t f) const { return f >= from && f <= to && hidden.count(f) == 0; }
    FaceDetection DetectionAt(int64_t f) const {
        const double t = static_cast<double>(f - from);
        const double side = size + growth * t;
        FaceDetection d;
        d.x = x + vx * t;
        d.y = y + vy * t;
        d.width = side;
        d.height = side;
        d.score = score;
        const Point2d layout[5] = {{0.3, 0.38}, {0.7, 0.38}, {0.5, 0.55}, {0.35, 0.75}, {0.65, 0.75}};
        for (int k = 0; k < 5; ++k) d.keypoints[k] = {d.x + layout[k].x * side, d.y + layout[k].y * side};
        return d;
    }
};

// 203 points inside a detection box, laid out so that the eye and mouth points of the landmark
// crop sit where a face's would.
inline std::vector<Point2d> LandmarksInBox(const FaceDetection& d) {
    std::vector<Point2d> points(203);
    for (int i = 0; i < 203; ++i) {
        const double a = 2.0 * M_PI * i / 203.0;
        points[i] = {0.5 + 0.45 * std::cos(a), 0.5 + 0.5 * std::sin(a)};
    }
    for (int k = 0; k < 8; ++k) points[6 * k] = {0.3 + 0.4 * k / 7.0, 0.38};
    points[48] = {0.4, 0.75};
    points[66] = {0.6, 0.75};
    for (Point2d& p : points) p = {d.x + p.x * d.width, d.y + p.y * d.height};
    return points;
}

inline ShotSignature SignatureOfShot(int shot) {
    ShotSignature s;
    s.lumaHistogram[static_cast<size_t>((shot * 9) % 32)] = 1.0f;
    s.blueDifferenceHistogram[static_cast<size_t>((shot * 3) % 8)] = 1.0f;
    s.redDifferenceHistogram[static_cast<size_t>((shot * 5) % 8)] = 1.0f;
    for (size_t i = 0; i < s.lumaGrid.size(); ++i) {
        const double phase = 0.7 * static_cast<double>(shot + 1);
        s.lumaGrid[i] =
            static_cast<float>(0.5 + 0.4 * std::sin(phase * static_cast<double>(i % 32) + 1.3 * shot * (i / 32)));
    }
    s.valid = true;
    return s;
}

inline FaceColour ColourOfBin(int bin) {
    FaceColour c;
    c.face[static_cast<size_t>(bin % 64)] = 1.0f;
    c.below[static_cast<size_t>((bin * 7) % 64)] = 1.0f;
    c.valid = true;
    return c;
}

class FakeClip : public TrackFrameSource {
public:
    explicit FakeClip(int64_t frames, int32_t width = 1920, int32_t height = 1080)
        : frames_(frames),
          width_(width),
          height_(height),
          analyses_(static_cast<size_t>(frames)),
          versions_(static_cast<size_t>(frames)) {}

    std::vector<FakePerson> people;
    std::vector<int64_t> cuts;               // frames that start a new shot
    std::set<int64_t> failAnalysis;          // Analyze fails with code 10
    std::set<int64_t> throwOnAnalysis;       // Analyze throws
    std::function<void(int64_t)> onAnalyze;  // runs inside Analyze, before the record is filled
    // Frames whose faces come back refined on a filled crop with a fill plan.
    std::set<int64_t> edgeFrames;

    std::atomic<bool> cancelled{false};
    std::atomic<int> keyCalls{0};
    std::atomic<int> refineCalls{0};
    std::atomic<int> refineFilledCalls{0};
    std::atomic<int> cancelPolls{0};

    int AnalyzeCalls(int64_t frame) const { return analyses_[static_cast<size_t>(frame)].load(); }
    int TotalAnalyzeCalls() const {
        int total = 0;
        for (const auto& a : analyses_) total += a.load();
        return total;
    }
    // A new content version of the frame: its key changes.
    void Touch(int64_t frame) { ++versions_[static_cast<size_t>(frame)]; }

    int ShotOf(int64_t frame) const {
        int shot = 0;
        for (int64_t c : cuts) shot += frame >= c ? 1 : 0;
        return shot;
    }

    FrameRecordKey KeyOf(int64_t frame) const {
        FrameRecordKey key;
        key.sourceIdentity =
            "clip-frame-" + std::to_string(frame) + "-v" + std::to_string(versions_[static_cast<size_t>(frame)].load());
        key.width = width_;
        key.height = height_;
        return key;
    }

    Status Key(int64_t frame, FrameRecordKey& key) override {
        ++keyCalls;
        if (frame < 0 || frame >= frames_) return Status::Error(StatusCode::NoFrame, "no such frame");
        key = KeyOf(frame);
        return Status::Success();
    }

    Status Analyze(int64_t frame, FrameAnalysisRecord& record) override {
        ++analyses_[static_cast<size_t>(frame)];
        if (onAnalyze) onAnalyze(frame);
        if (throwOnAnalysis.count(frame) != 0) throw std::runtime_error("analysis exploded");
        if (failAnalysis.count(frame) != 0) return Status::Error(StatusCode::InferenceFailed, "analysis failed");
        for (const FakePerson& p : people) {
            if (p.Present(frame)) record.candidates.push_back({p.DetectionAt(frame), ColourOfBin(p.colourBin)});
        }
        record.signature = SignatureOfShot(ShotOf(frame));
        return Status::Success();
    }

    Status Refine(int64_t, const FrameRecordKey&, const FaceDetection& detection,
                  std::vector<Point2d>& landmarks) override {
        ++refineCalls;
        landmarks = LandmarksInBox(detection);
        return Status::Success();
    }

    Status RefineFilled(int64_t frame, const FrameRecordKey&, const FaceDetection&, const std::vector<Point2d>& plain,
                        std::vector<Point2d>& filled, std::shared_ptr<const FrameEdgeFillPlan>& plan) override {
        ++refineFilledCalls;
        filled = plain;
        if (edgeFrames.count(frame) == 0) return Status::Success();
        for (Point2d& p : filled) p.x += 0.5;
        auto made = std::make_shared<FrameEdgeFillPlan>();
        made->frame = frame - 1;
        made->identity = 0x5151000000000000ull + static_cast<uint64_t>(frame);
        plan = std::move(made);
        return Status::Success();
    }

    bool Cancelled() override {
        ++cancelPolls;
        return cancelled.load();
    }

private:
    int64_t frames_;
    int32_t width_;
    int32_t height_;
    std::vector<std::atomic<int>> analyses_;
    std::vector<std::atomic<int>> versions_;
};

// A gate that one thread waits at until another opens it.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void WaitForWaiter() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace velmora::testing
