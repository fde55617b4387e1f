/*
 * Fills a prepared source and a decode result with values unlike their reset state, then checks
 * that the reset functions empty the buffers and put the fields back, so that nothing of an
 * earlier picture or decode carries over.
 */
#include "inference/LivePortraitRecords.h"

#include <gtest/gtest.h>

namespace velmora::inference {
namespace {

TEST(LivePortraitRecords, ResetStates) {
    PreparedSource source;
    source.feature.assign(kPreparedFeatureValueCount, 0.5f);
    source.scale = 2.0f;
    source.sourceKeypoints[5] = 1.0f;
    source.fingerprint = 42;
    source.valid = true;
    ResetPreparedSource(source);
    EXPECT_TRUE(source.feature.empty());
    // The neutral scale is 1, since 0 would collapse the scaled keypoints onto one point.
    EXPECT_EQ(source.scale, 1.0f);
    EXPECT_EQ(source.sourceKeypoints[5], 0.0f);
    EXPECT_EQ(source.fingerprint, 0u);
    EXPECT_FALSE(source.valid);

    LivePortraitDecodeResult result;
    result.rgb.assign(256 * 256 * 3, 0.25f);
    result.occlusion.assign(kOcclusionValueCount, 1.0f);
    result.rgbDimension = 256;
    result.kind = 1;
    result.tier = 2;
    result.graphIdentity = 9;
    result.preprocessingAbi = 3;
    result.movingDecoderOutOfMemory = true;
    ResetLivePortraitDecodeResult(result);
    EXPECT_TRUE(result.rgb.empty());
    EXPECT_TRUE(result.occlusion.empty());
    // Reset does not mean zero throughout: both dimensions return to 512, and the two identities
    // and the preprocessing ABI to 1.
    EXPECT_EQ(result.rgbDimension, 512u);
    EXPECT_EQ(result.nativeDimension, 512u);
    EXPECT_EQ(result.kind, 0u);
    EXPECT_EQ(result.tier, 0u);
    EXPECT_EQ(result.graphIdentity, 1u);
    EXPECT_EQ(result.runtimeSetIdentity, 1u);
    EXPECT_EQ(result.precision, 0u);
    EXPECT_EQ(result.preprocessingAbi, 1u);
    EXPECT_FALSE(result.movingDecoderOutOfMemory);
    EXPECT_FALSE(result.fullLoadBackoff);
}

}  // namespace
}  // namespace velmora::inference
