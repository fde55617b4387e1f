#include "runtime/CudaSessionRetention.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/CudaPoison.h"

namespace velmora::inference {
namespace {

// A session holder in the way the detectors and runtimes are: default-constructible, move-assigned,
// and its "session" is released when the holder is destroyed.
struct Holder {
    std::shared_ptr<int> session;
};

class CudaSessionRetention : public ::testing::Test {
protected:
    void SetUp() override { ResetCudaPoisonForTesting(); }
    void TearDown() override { ResetCudaPoisonForTesting(); }
};

TEST_F(CudaSessionRetention, LeavesObjectsAloneUnlessAskedAndPoisoned) {
    Holder holder{std::make_shared<int>(7)};
    EXPECT_FALSE(LeakIfCudaPoisoned(holder, true));  // not poisoned
    ASSERT_TRUE(holder.session);

    ASSERT_TRUE(PoisonCudaForProcess("test fault"));
    EXPECT_FALSE(LeakIfCudaPoisoned(holder, false));
    EXPECT_TRUE(holder.session);
}

TEST_F(CudaSessionRetention, ParksTheSessionsForeverOncePoisoned) {
    auto session = std::make_shared<int>(7);
    std::weak_ptr<int> watch = session;
    Holder holder{std::move(session)};
    ASSERT_TRUE(PoisonCudaForProcess("test fault"));

    EXPECT_TRUE(LeakIfCudaPoisoned(holder, true));
    EXPECT_FALSE(holder.session) << "the holder is left empty, so destroying it releases nothing";
    holder = Holder();
    EXPECT_FALSE(watch.expired()) << "the parked session must outlive every holder";
}

}  // namespace
}  // namespace velmora::inference
