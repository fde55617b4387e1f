/*
 * Drives EstimateCropMotionVelocity with scripted flow services and checks the velocity field,
 * status and message it returns. A test fills a ScriptedServices, Bind wraps it as the callbacks
 * the estimator takes, and For picks the answer for the neighbour being asked about. Most fields
 * are uniform, because a Gaussian blur with replicated borders leaves a constant unchanged and the
 * expected value is then plain arithmetic. The callbacks point back into the script object, so it
 * has to stay alive and in place while they are in use.
 */
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "motion/CropMotionVelocity.h"

namespace velmora {
namespace {

constexpr int kSide = 24;

// The grey level does not influence the scripted answers; the crops only need the right type and
// size and a buffer of their own.
cv::Mat Crop(float level) { return cv::Mat(kSide, kSide, CV_32FC3, cv::Scalar::all(level)); }
cv::Mat Flow(float x, float y) { return cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar(x, y)); }

// What the detail-flow services answer for one neighbour crop.
struct NeighbourScript {
    // The defaults describe a usable neighbour, so a test sets the flow and then only what it
    // wants to spoil.
    bool matches = true;
    Status flowStatus = Status::Success();
    cv::Mat forward;
    float confidence = 1.0f;
    bool emptyConfidence = false;
};

// Services that answer from a script per neighbour, told apart by the crop's pixel data.
struct ScriptedServices {
    cv::Mat previous = Crop(0.2f);
    cv::Mat current = Crop(0.5f);
    cv::Mat next = Crop(0.8f);
    NeighbourScript before;
    NeighbourScript after;
    int flowCalls = 0;

    // Copying a cv::Mat header keeps the data pointer, so the lookup works through copies.
    // Anything that is not the previous crop, including a clone of it, is answered from `after`.
    NeighbourScript& For(const cv::Mat& neighbour) { return neighbour.data == previous.data ? before : after; }

    // Every lambda captures `this`, so they read the script when they are called, not when they
    // are bound.
    CropMotionServices Bind() {
        CropMotionServices services;
        services.sourcesMayMatch = [this](const cv::Mat& current, const cv::Mat& neighbour) {
            // The parameter hides the member of the same name, hence `this->`. The check shows
            // that the estimator passes the current crop's own buffer first.
            EXPECT_EQ(current.data, this->current.data);
            return For(neighbour).matches;
        };
        services.refineFlow = [this](const cv::Mat&, const cv::Mat& neighbour, cv::Mat& forward, cv::Mat& backward,
                                     const CancelCallback&) {
            // Counted before the status check, so a scripted failure counts as a call too.
            flowCalls += 1;
            const NeighbourScript& script = For(neighbour);
            if (!script.flowStatus.ok()) return script.flowStatus;
            // Cloned so that work done in place on the output cannot alter the script.
            forward = script.forward.clone();
            // For a uniform flow the negation is its exact inverse, so the pair is consistent in
            // both directions.
            backward = -script.forward;
            return Status::Success();
        };
        services.flowConfidence = [this](const cv::Mat&, const cv::Mat& neighbour, const cv::Mat&, const cv::Mat&) {
            const NeighbourScript& script = For(neighbour);
            if (script.emptyConfidence) return cv::Mat();
            return cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(script.confidence));
        };
        return services;
    }
};

// A failing ASSERT leaves only this helper, and the calling test runs on. `what` names the table
// row in the output.
void ExpectUniform(const cv::Mat& velocity, cv::Vec2f expected, const char* what) {
    // Type and size come first because at<cv::Vec2f> below relies on both.
    ASSERT_EQ(velocity.type(), CV_32FC2) << what;
    ASSERT_EQ(velocity.size(), cv::Size(kSide, kSide)) << what;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const cv::Vec2f v = velocity.at<cv::Vec2f>(y, x);
            ASSERT_NEAR(v[0], expected[0], 1e-5) << what << " at " << x << "," << y;
            ASSERT_NEAR(v[1], expected[1], 1e-5) << what << " at " << x << "," << y;
        }
}

// The expected values follow sum(weight * flow) / max(1, sum(weight)), with the previous flow
// negated and weights limited to 0..1. Two weights of 0.8 with flows 1 and 2 give 2.4 / 1.6 = 1.5.
// A single weight of 0.25 is not scaled up, so (4, 8) becomes (1, 2).
TEST(CropMotionVelocity, WeighsTheSignedNeighbourFlowsByConfidence) {
    // A NaN weight must drop out entirely: the row that uses it expects (0 * 2 + 1 * 6) / 1 = 6.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        bool withPrevious, withNext;
        cv::Vec2f previousFlow, nextFlow;
        float previousConfidence, nextConfidence;
        cv::Vec2f expected;
    } cases[] = {
        {"next only", false, true, {0, 0}, {3, -1}, 1, 1, {3, -1}},
        {"previous only, negated", true, false, {-4, 2}, {0, 0}, 1, 1, {4, -2}},
        {"both agree", true, true, {-2, 0}, {2, 0}, 1, 1, {2, 0}},
        {"quarter confidence attenuates", false, true, {0, 0}, {4, 8}, 1, 0.25f, {1, 2}},
        {"total above one averages", true, true, {-1, 0}, {2, 0}, 0.8f, 0.8f, {1.5f, 0}},
        {"confidence above one counts as one", false, true, {0, 0}, {2, 2}, 1, 3.0f, {2, 2}},
        {"no confidence gives zero", true, true, {-5, 0}, {5, 0}, 0, 0, {0, 0}},
        {"confidence that is not a number weighs nothing", true, true, {-2, 0}, {6, 0}, nan, 1, {6, 0}},
        {"no neighbours", false, false, {0, 0}, {0, 0}, 1, 1, {0, 0}},
    };
    for (const auto& c : cases) {
        ScriptedServices script;
        script.before.forward = Flow(c.previousFlow[0], c.previousFlow[1]);
        script.after.forward = Flow(c.nextFlow[0], c.nextFlow[1]);
        script.before.confidence = c.previousConfidence;
        script.after.confidence = c.nextConfidence;
        // An empty Mat means there is no such neighbour. Its script is still filled in, so using
        // it by mistake would show: "next only" would average 3 with 0 and give 1.5.
        const cv::Mat previous = c.withPrevious ? script.previous : cv::Mat();
        const cv::Mat next = c.withNext ? script.next : cv::Mat();
        cv::Mat velocity;
        const Status status = EstimateCropMotionVelocity(script.Bind(), previous, script.current, next, velocity);
        ASSERT_TRUE(status.ok()) << c.what << ": " << status.message;
        ExpectUniform(velocity, c.expected, c.what);
    }
}

// Only the previous neighbour is spoiled. Its flow (-3, 0) would count as (3, 0) and pull the
// result to (2, 0.5), so (1, 1) shows that it was left out and that the call still succeeded.
TEST(CropMotionVelocity, UnusableNeighboursContributeNothing) {
    const struct {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*spoil)(NeighbourScript&);
    } cases[] = {
        {"sources disagree", [](NeighbourScript& s) { s.matches = false; }},
        {"flow fails", [](NeighbourScript& s) { s.flowStatus = Status::Error(StatusCode::InvalidArgument, "bad"); }},
        {"flow of the wrong size", [](NeighbourScript& s) { s.forward = cv::Mat(8, 8, CV_32FC2, cv::Scalar(9, 9)); }},
        {"no confidence map", [](NeighbourScript& s) { s.emptyConfidence = true; }},
    };
    for (const auto& c : cases) {
        ScriptedServices script;
        script.before.forward = Flow(-3, 0);
        script.after.forward = Flow(1, 1);
        // Has to follow the flow setup, since the wrong-size case replaces `forward`.
        c.spoil(script.before);
        cv::Mat velocity;
        ASSERT_TRUE(
            EstimateCropMotionVelocity(script.Bind(), script.previous, script.current, script.next, velocity).ok())
            << c.what;
        ExpectUniform(velocity, {1, 1}, c.what);
    }
    // Services that are not wired up leave the velocity at zero.
    ScriptedServices script;
    cv::Mat velocity;
    ASSERT_TRUE(EstimateCropMotionVelocity({}, script.previous, script.current, script.next, velocity).ok());
    ExpectUniform(velocity, {0, 0}, "no services");
}

TEST(CropMotionVelocity, UsesPrecomputedFlowsOfTheCropsSize) {
    ScriptedServices script;
    script.before.forward = Flow(-7, 0);  // what the service would compute
    script.after.forward = Flow(7, 0);
    // Index 0 belongs to the previous crop and index 1 to the next.
    std::array<CropMotionFlow, 2> flows;
    flows[0] = {Flow(-1, 0), Flow(1, 0)};
    flows[1] = {Flow(3, 0), cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0))};  // unusable: computed instead
    cv::Mat velocity;
    ASSERT_TRUE(
        EstimateCropMotionVelocity(script.Bind(), script.previous, script.current, script.next, velocity, {}, &flows)
            .ok());
    ExpectUniform(velocity, {4, 0}, "precomputed previous, computed next");  // (1 + 7) / 2
    // Only the rejected entry reaches the service. Using the service for both would give 7, and
    // accepting both entries would give 2.
    EXPECT_EQ(script.flowCalls, 1);
}

TEST(CropMotionVelocity, SmoothsWithAGaussianOfSigmaTwo) {
    ScriptedServices script;
    // With one neighbour at confidence 1 the weighted velocity equals this step, so any difference
    // in the output comes from the smoothing.
    cv::Mat step = Flow(0, 0);
    step(cv::Rect(kSide / 2, 0, kSide / 2, kSide)).setTo(cv::Scalar(4, -2));
    script.after.forward = step;
    cv::Mat velocity;
    ASSERT_TRUE(EstimateCropMotionVelocity(script.Bind(), cv::Mat(), script.current, script.next, velocity).ok());
    cv::Mat expected;
    // The empty size lets OpenCV derive the kernel from sigma.
    cv::GaussianBlur(step, expected, cv::Size(), 2.0, 2.0, cv::BORDER_REPLICATE);
    EXPECT_LT(cv::norm(velocity, expected, cv::NORM_INF), 1e-5);
    // The step is softened across a few pixels and left flat far from it and at the borders.
    EXPECT_GT(velocity.at<cv::Vec2f>(5, kSide / 2 - 1)[0], 0.5f);
    // Columns 11 and 12 lie on either side of the step; the blur brings them to roughly 1.6 and
    // 2.4.
    EXPECT_LT(velocity.at<cv::Vec2f>(5, kSide / 2)[0], 3.5f);
    // The corners are 12 pixels, or six sigma, from the nearest pixel across the step, and
    // replicated borders do not pull them towards zero.
    EXPECT_NEAR(velocity.at<cv::Vec2f>(0, 0)[0], 0.0f, 1e-6);
    EXPECT_NEAR(velocity.at<cv::Vec2f>(kSide - 1, kSide - 1)[0], 4.0f, 1e-6);
}

TEST(CropMotionVelocity, InvalidCrops) {
    const cv::Mat good = Crop(0.5f);
    const struct {
        const char* what;
        cv::Mat previous, current, next;
    } cases[] = {
        {"one-channel current", cv::Mat(), cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0)), cv::Mat()},
        {"empty current", good, cv::Mat(), good},
        {"8-bit current", cv::Mat(), cv::Mat(kSide, kSide, CV_8UC3, cv::Scalar::all(1)), cv::Mat()},
        {"previous of another size", cv::Mat(8, 8, CV_32FC3, cv::Scalar::all(0)), good, cv::Mat()},
        {"next of another type", cv::Mat(), good, cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar::all(0))},
    };
    for (const auto& c : cases) {
        // Starts non-empty so that the final check proves the output is cleared on failure.
        cv::Mat velocity = Flow(1, 1);
        const Status status = EstimateCropMotionVelocity({}, c.previous, c.current, c.next, velocity);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.what;
        EXPECT_EQ(status.message, "Invalid motion velocity crops.") << c.what;
        EXPECT_TRUE(velocity.empty()) << c.what;
    }
}

TEST(CropMotionVelocity, CancellationAndFailures) {
    // Cancelled before the first neighbour, between them, and before the division.
    for (int stopAt : {1, 2, 3}) {
        ScriptedServices script;
        script.before.forward = Flow(-1, 0);
        script.after.forward = Flow(1, 0);
        int calls = 0;
        cv::Mat velocity = Flow(1, 1);
        // The callback answers true from poll number stopAt onwards. An exact count afterwards
        // shows that polling ends with the first true answer.
        const Status status = EstimateCropMotionVelocity(script.Bind(), script.previous, script.current, script.next,
                                                         velocity, [&] { return ++calls >= stopAt; });
        EXPECT_EQ(status.code, StatusCode::Cancelled) << stopAt;
        EXPECT_EQ(status.message, "Motion blur cancelled.") << stopAt;
        EXPECT_EQ(calls, stopAt);
        EXPECT_TRUE(velocity.empty());
    }
    // A cancelled flow estimate ends the work with the estimate's own status.
    {
        ScriptedServices script;
        // Unlike the InvalidArgument failure above, which only drops the neighbour, a Cancelled
        // status ends the whole estimate.
        script.after.flowStatus = Status::Error(StatusCode::Cancelled, "Detail consistency cancelled");
        cv::Mat velocity;
        const Status status =
            EstimateCropMotionVelocity(script.Bind(), cv::Mat(), script.current, script.next, velocity);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "Detail consistency cancelled");
    }
    // A flow that is not finite makes the velocity not finite.
    {
        ScriptedServices script;
        script.after.forward = Flow(std::numeric_limits<float>::infinity(), 0);
        cv::Mat velocity = Flow(1, 1);
        const Status status =
            EstimateCropMotionVelocity(script.Bind(), cv::Mat(), script.current, script.next, velocity);
        EXPECT_EQ(status.code, StatusCode::Internal);
        EXPECT_EQ(status.message, "Motion velocity is not finite.");
        EXPECT_TRUE(velocity.empty());
    }
    // A service that throws is reported, not propagated.
    {
        ScriptedServices script;
        CropMotionServices services = script.Bind();
        // The return type is spelled out because a body that only throws would deduce void.
        services.sourcesMayMatch = [](const cv::Mat&, const cv::Mat&) -> bool { throw std::runtime_error("boom"); };
        cv::Mat velocity;
        const Status status = EstimateCropMotionVelocity(services, cv::Mat(), script.current, script.next, velocity);
        EXPECT_EQ(status.code, StatusCode::Internal);
        EXPECT_EQ(status.message, "Motion velocity failed: boom");
    }
}

}  // namespace
}  // namespace velmora
