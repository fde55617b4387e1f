// The render attempt's neighbour frames and its completed-result cache, end to end through the
// exchange: which source frames a render asks the host for, what it logs about them, and when a
// committed composite is kept and replayed.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>

#include "RenderAttemptTestSupport.h"

namespace velmora::native::testing {
namespace {

constexpr uint64_t kMiB = 1048576;

std::set<double> SourceTimes(const ServedRender& served) {
    std::set<double> times;
    for (const RenderDataRequest& request : served.requests) {
        if (request.kind == RenderRequestKind::SourceImage) times.insert(request.time);
    }
    return times;
}

std::string FirstStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
}

ProductionRenderArguments FinalRenderAt(double time) {
    ProductionRenderArguments arguments = FinalRender();
    arguments.time = time;
    return arguments;
}

// Detail Consistency Standard looks one frame to each side; its shot index scans one frame beyond
// that, so frames 3 to 7 are read for frame 5, and with no cut among identical frames the shot is
// the scanned span 4..6. The keyframe stabilizer is off so that only the
// detail neighbours count.
const std::map<std::string, double> kDetailConsistency = {{"smile", 1.0},
                                                          {"temporal_stabilize", 1.0},
                                                          {"temporal_consistency", 0.0},
                                                          {"detail_consistency", 1.0},
                                                          {"keyframe_stabilizer", 0.0}};

TEST_F(RenderAttemptTest, NeighbourFetchesFollowThePlan) {
    struct Case {
        const char* name;
        double time;
        std::map<std::string, double> settings;
        std::set<double> sourceTimes;
        size_t fetched;                   // neighbours kept for the detail stages
        std::vector<std::string> lines;   // prefixes that must appear
        std::vector<std::string> absent;  // prefixes that must not
        bool published;
    };
    const std::vector<Case> cases = {
        {"no neighbour needed",
         5.0,
         {{"smile", 1.0}},
         {5.0},
         0,
         {"render stage=uhd-neighbor-acquisition elapsed_ms="},
         {"render uhd_detail_temporal window_hash=", "render shot_index "},
         true},
        {"detail consistency",
         5.0,
         kDetailConsistency,
         {3.0, 4.0, 5.0, 6.0, 7.0},
         2,
         {"render shot_index first=4 last=6 scan=4,6 unknown_boundaries=0 signatures=5 signature_fetches=2",
          "render uhd_detail_temporal window_hash="},
         {"render uhd_detail_temporal neighbor offset="},
         true},
        // Neighbours keep the fractional part of the render time; the shot index, centred on
        // frame 6, reads whole frames 4 to 8.
        {"fractional render time",
         5.5,
         kDetailConsistency,
         {4.0, 4.5, 5.0, 5.5, 6.0, 6.5, 7.0, 8.0},
         2,
         {"render shot_index first=5 last=7 scan=5,7 unknown_boundaries=0 signatures=5 signature_fetches=5"},
         {"render uhd_detail_temporal neighbor offset="},
         true},
        {"a neighbour before the clip",
         0.0,
         kDetailConsistency,
         {0.0, 1.0, 2.0},
         1,
         {"render uhd_detail_temporal neighbor offset=-1 rejected=out_of_range"},
         {"render uhd_detail_temporal neighbor offset=1 "},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceRender face;
        auto& [renderer, source, output] = face;
        LogLines log;
        const ServedRender served = Serve(renderer, FinalRenderAt(c.time), source, output, c.settings);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        EXPECT_EQ(SourceTimes(served), c.sourceTimes);
        const std::vector<std::string> lines = log.Lines();
        for (const std::string& prefix : c.lines) EXPECT_EQ(LinesStartingWith(lines, prefix).size(), 1u) << prefix;
        for (const std::string& prefix : c.absent) EXPECT_EQ(LinesStartingWith(lines, prefix).size(), 0u) << prefix;
        const std::string acquisition = FirstStartingWith(lines, "render stage=uhd-neighbor-acquisition ");
        EXPECT_NE(acquisition.find(" fetched=" + std::to_string(c.fetched)), std::string::npos) << acquisition;
        // Out of range keeps the result eligible for the completed-result cache.
        EXPECT_EQ(LinesStartingWith(lines, "render stage=completed-result-cache event=publication ").size(),
                  c.published ? 1u : 0u);
    }
}

TEST_F(RenderAttemptTest, UndeclaredNeighboursAreRefusedWithoutAskingTheHost) {
    FaceRender face;
    auto& [renderer, source, output] = face;
    ProductionRenderArguments arguments = FinalRenderAt(5.0);
    // The declared window is the whole clip (the edge-fill search reaches 49 frames), but the host
    // planned the render frame only.
    arguments.optionalValues = std::vector<double>{5.0};
    LogLines log;
    const ServedRender served = Serve(renderer, arguments, source, output, kDetailConsistency);
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    EXPECT_EQ(SourceTimes(served), std::set<double>{5.0}) << "no neighbour was requested";
    const std::vector<std::string> lines = log.Lines();
    // Offsets -1 and +1 and the shot scan were all refused; only the first refusal is logged.
    EXPECT_EQ(LinesStartingWith(lines, "render undeclared_neighbour time=").size(), 1u);
    EXPECT_EQ(FirstStartingWith(lines, "render undeclared_neighbour time="),
              "render undeclared_neighbour time=4.000000 declared_first=0.000000 declared_last=10.000000 "
              "current=5.000000 declared=1");
    EXPECT_EQ(LinesStartingWith(lines, "render uhd_detail_temporal neighbor offset=-1 rejected=missing").size(), 1u);
    EXPECT_EQ(LinesStartingWith(lines, "render uhd_detail_temporal neighbor offset=1 rejected=missing").size(), 1u);
    EXPECT_EQ(LinesStartingWith(lines, "render stage=completed-result-cache event=publication ").size(), 0u)
        << "a render that strayed outside its declared frames is not kept";
}

TEST_F(RenderAttemptTest, ACommittedCompositeIsReplayedByteForByte) {
    struct Case {
        const char* name;
        uint64_t budget;
        std::map<std::string, double> settings;
        bool replayed;
    };
    const Case cases[] = {
        {"single frame", 64 * kMiB, {{"smile", 1.0}}, true},
        {"with detail neighbours", 64 * kMiB, kDetailConsistency, true},
        {"no decoded pixel cache", 64 * kMiB, {{"smile", 1.0}, {"decoded_pixel_cache_mb", 0.0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadyRenderer renderer(c.budget);
        HostFrame source = FaceFrame();
        HostFrame first(640, 640, 4, 9.0f);
        LogLines firstLog;
        ASSERT_TRUE(Serve(renderer, FinalRenderAt(5.0), source, first, c.settings).status.ok());
        const std::vector<std::string> firstLines = firstLog.Lines();
        EXPECT_EQ(LinesStartingWith(firstLines, "render stage=completed-result-cache event=miss").size(), 1u);
        EXPECT_EQ(LinesStartingWith(firstLines, "render stage=completed-result-cache event=publication ").size(),
                  c.replayed ? 1u : 0u);

        HostFrame second(640, 640, 4, 7.0f);
        LogLines secondLog;
        const ServedRender served = Serve(renderer, FinalRenderAt(5.0), source, second, c.settings);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        EXPECT_EQ(second.pixels, first.pixels) << "the second render shows exactly the first one's frame";
        const std::vector<std::string> lines = secondLog.Lines();
        const std::string hit = FirstStartingWith(lines, "render stage=completed-result-cache event=hit ");
        if (c.replayed) {
            EXPECT_EQ(hit.rfind("render stage=completed-result-cache event=hit skipped_flow=true "
                                "skipped_neighbor_decode=true retained_bytes=",
                                0),
                      0u)
                << hit;
            EXPECT_EQ(LinesStartingWith(lines, "render stage=decode ").size(), 0u) << "a replay decodes nothing";
            EXPECT_EQ(LinesStartingWith(lines, "render stage=paste-back ").size(), 0u);
            EXPECT_EQ(LinesStartingWith(lines, "render_hot_path_summary ").size(), 1u);
            EXPECT_NE(FirstStartingWith(lines, "render_hot_path_summary ").find(" disposition=completed"),
                      std::string::npos);
            // A further replay finds the combined paste-back mask of the first one in the
            // warped-mask cache and still shows the same frame.
            HostFrame third(640, 640, 4, 5.0f);
            ASSERT_TRUE(Serve(renderer, FinalRenderAt(5.0), source, third, c.settings).status.ok());
            EXPECT_EQ(third.pixels, first.pixels);
        } else {
            EXPECT_TRUE(hit.empty()) << hit;
            EXPECT_EQ(LinesStartingWith(lines, "render stage=completed-result-cache event=publication ").size(), 0u);
        }
    }
}

TEST_F(RenderAttemptTest, AHostRefusingOneNeighbourLeavesTheOthers) {
    FaceRender face;
    auto& [renderer, source, output] = face;
    LogLines log;
    int sourceRequests = 0;
    // The render frame is the first source image asked for; offset -1 the second.
    const ServedRender served = Serve(renderer, FinalRenderAt(5.0), source, output, kDetailConsistency,
                                      [&](RenderRequestKind kind, RenderExchange&, RenderDataResponse& response) {
                                          if (kind == RenderRequestKind::SourceImage && ++sourceRequests == 2) {
                                              response.error = "frame unavailable";
                                          }
                                      });
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(LinesStartingWith(lines, "render uhd_detail_temporal neighbor offset=-1 rejected=fetch_exception").size(),
              1u);
    EXPECT_EQ(LinesStartingWith(lines, "render uhd_detail_temporal neighbor offset=1 ").size(), 0u)
        << "offset +1 was kept";
    EXPECT_NE(FirstStartingWith(lines, "render stage=uhd-neighbor-acquisition ").find(" fetched=1"), std::string::npos);
    EXPECT_EQ(LinesStartingWith(lines, "render stage=completed-result-cache event=publication ").size(), 0u)
        << "a frame computed without one of its neighbours is not kept";
}

TEST_F(RenderAttemptTest, TheReliabilityHoldOfAPreservedFace) {
    struct Case {
        const char* name;
        double stabilize;
        bool held;
    };
    for (const Case& c : {Case{"temporal stabilize on", 1.0, true}, Case{"temporal stabilize off", 0.0, false}}) {
        SCOPED_TRACE(c.name);
        FaceRender face;
        auto& [renderer, source, output] = face;
        LogLines log;
        // UHD Detail Reprojection Always preserves the source detail of any face size.
        const ServedRender served = Serve(renderer, FinalRenderAt(5.0), source, output,
                                          {{"smile", 1.0},
                                           {"uhd_detail_reprojection", 2.0},
                                           {"temporal_stabilize", c.stabilize},
                                           {"temporal_consistency", 0.0},
                                           {"keyframe_stabilizer", 0.0}});
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        const std::string hold = FirstStartingWith(lines, "render reliability_hold ");
        if (!c.held) {
            EXPECT_TRUE(hold.empty()) << hold;
            continue;
        }
        // The host lends the same frame at every time, so all four neighbours show the same face;
        // the hold fetched them itself (a final render converts none eagerly).
        ASSERT_EQ(hold.rfind("render reliability_hold present=11111 held=", 0), 0u) << hold;
        EXPECT_NE(hold.find(" fetches=4 elapsed_ms="), std::string::npos) << hold;
        float r0 = -2, r1 = -2, r2 = -2, mask = -2;
        ASSERT_EQ(std::sscanf(hold.c_str(), "render reliability_hold present=11111 held=%f,%f,%f mask=%f", &r0, &r1,
                              &r2, &mask),
                  4)
            << hold;
        for (float v : {r0, r1, r2, mask}) {
            EXPECT_GE(v, 0.0f);
            EXPECT_LE(v, 1.0f);
        }
    }
}

// The hold's window: a neighbour counts only when it shows the face of the frame beside it, and the
// outer frame of a side is read only after the inner one counted. Neighbours that show the same
// face as the render frame leave the held values at the render frame's own, since a weighted mean
// of equal values is that value.
TEST_F(RenderAttemptTest, TheReliabilityHoldWindowKeepsOnlyNeighboursOfTheSameFace) {
    HostFrame noFace(640, 640, 4, 0.25f);
    HostFrame brighter(640, 640, 4, 0.9f);
    brighter.Square(324 - 48, 324 - 48, 96, 1.0f);
    struct Case {
        const char* name;
        double first;
        double last;
        std::function<HostFrame*(double)> frameAt;
        const char* present;
        int fetches;
    };
    const std::vector<Case> cases = {
        {"the render frame alone in its clip", 5.0, 5.0, {}, "00100", 0},
        {"the same face at every time", 0.0, 10.0, {}, "11111", 4},
        {"no face one frame later", 0.0, 10.0, [&](double t) { return t == 6.0 ? &noFace : nullptr; }, "11100", 3},
        {"another exposure one frame earlier", 0.0, 10.0, [&](double t) { return t == 4.0 ? &brighter : nullptr; },
         "00111", 3},
    };
    std::array<float, 4> alone{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceRender face;
        auto& [renderer, source, output] = face;
        LogLines log;
        ProductionRenderArguments arguments = FinalRenderAt(5.0);
        arguments.sourceFirstFrame = c.first;
        arguments.sourceLastFrame = c.last;
        const ServedRender served = Serve(renderer, arguments, source, output,
                                          {{"smile", 1.0},
                                           {"uhd_detail_reprojection", 2.0},
                                           {"temporal_stabilize", 1.0},
                                           {"temporal_consistency", 0.0},
                                           {"keyframe_stabilizer", 0.0}},
                                          {}, c.frameAt);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::string hold = FirstStartingWith(log.Lines(), "render reliability_hold ");
        const std::string head = std::string("render reliability_hold present=") + c.present + " held=";
        ASSERT_EQ(hold.rfind(head, 0), 0u) << hold;
        EXPECT_NE(hold.find(" fetches=" + std::to_string(c.fetches) + " "), std::string::npos) << hold;
        std::array<float, 4> held{};
        ASSERT_EQ(std::sscanf(hold.c_str() + head.size(), "%f,%f,%f mask=%f", &held[0], &held[1], &held[2], &held[3]),
                  4)
            << hold;
        if (&c == &cases.front()) {
            alone = held;
            continue;
        }
        for (size_t i = 0; i < held.size(); ++i) EXPECT_NEAR(held[i], alone[i], 1e-5f) << i << " in " << hold;
    }
}

// The signatures one render measured for its shot index are kept by the renderer, so a second
// render of the same frame reads the shot without fetching the frames beyond its neighbours.
TEST_F(RenderAttemptTest, ASecondRenderFindsTheShotSignaturesInTheRenderer) {
    ReadyRenderer renderer;
    // Slightly different greys keep the frames apart without making a cut between them.
    std::vector<HostFrame> frames;
    for (int t = 0; t <= 10; ++t) {
        frames.emplace_back(640, 640, 4, 0.25f + 0.002f * static_cast<float>(t));
        frames.back().Square(324 - 48, 324 - 48, 96, 1.0f);
    }
    const FrameAtTime frameAt = [&frames](double t) {
        return t >= 0.0 && t <= 10.0 && t == std::floor(t) ? &frames[static_cast<size_t>(t)] : nullptr;
    };
    const auto fetchedAt = [](const ServedRender& served, double time) {
        return std::count_if(served.requests.begin(), served.requests.end(), [time](const RenderDataRequest& r) {
            return r.kind == RenderRequestKind::SourceImage && r.time == time;
        });
    };
    struct Pass {
        const char* name;
        double smile;
        const char* shotLine;
        long beyond;  // fetches of frames 3 and 7, which only the shot index reads
    };
    for (const Pass& pass : {Pass{"first render", 1.0,
                                  "render shot_index first=4 last=6 scan=4,6 unknown_boundaries=0 signatures=5 "
                                  "signature_fetches=2",
                                  1},
                             Pass{"second render with another edit", 0.8,
                                  "render shot_index first=4 last=6 scan=4,6 unknown_boundaries=0 signatures=5 "
                                  "signature_fetches=0",
                                  0}}) {
        SCOPED_TRACE(pass.name);
        HostFrame output(640, 640, 4, 9.0f);
        LogLines log;
        std::map<std::string, double> settings = kDetailConsistency;
        settings["smile"] = pass.smile;
        const ServedRender served = Serve(renderer, FinalRenderAt(5.0), frames[5], output, settings, {}, frameAt);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        EXPECT_EQ(FirstStartingWith(log.Lines(), "render shot_index "), pass.shotLine);
        EXPECT_EQ(fetchedAt(served, 3.0), pass.beyond);
        EXPECT_EQ(fetchedAt(served, 7.0), pass.beyond);
    }
}

}  // namespace
}  // namespace velmora::native::testing
