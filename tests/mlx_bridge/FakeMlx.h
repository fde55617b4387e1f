/*
 * Keeps array values in host vectors and runs decoder functions as ordinary callables, so the
 * bridge can be tested without a GPU. A test fills the functions map and sets hooks and public
 * fields; the bridge then works through the Backend interface, importing a function by path and
 * calling it with arrays made here. Counters and the event log show the test afterwards what was
 * called and in what order. Eval and Detach have no work to do because values exist as soon as an
 * array is built.
 */
#pragma once

// A host-memory stand-in for MLX behind the bridge's backend interface. Functions are plain
// callables supplied by the test; arrays hold their values on the host.

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlx_bridge/MlxBackendInternal.h"

namespace velmora::mlx_bridge::testing {

class FakeArray final : public Array {
public:
    FakeArray(std::vector<int64_t> shape, std::vector<float> values, bool float32 = true, bool contiguous = true)
        : shape_(std::move(shape)), values_(std::move(values)), float32_(float32), contiguous_(contiguous) {}
    std::vector<int64_t> Shape() const override { return shape_; }
    bool IsFloat32() const override { return float32_; }
    bool RowContiguous() const override { return contiguous_; }
    const float* Data() const override { return values_.empty() ? nullptr : values_.data(); }
    size_t Size() const override { return values_.size(); }
    const std::vector<float>& Values() const { return values_; }
    // Set after construction to make Contiguous return this same array, so the caller still sees a
    // non-contiguous result after asking for a copy.
    bool stayNonContiguous = false;

private:
    std::vector<int64_t> shape_;
    std::vector<float> values_;
    bool float32_;
    bool contiguous_;
};

// The int64_t seed keeps the product in 64 bits. An empty shape gives 1 and a zero dimension gives
// 0.
inline size_t Elements(const std::vector<int64_t>& shape) {
    return static_cast<size_t>(std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>()));
}

inline std::shared_ptr<FakeArray> MakeArray(const std::vector<int64_t>& shape, float fill) {
    return std::make_shared<FakeArray>(shape, std::vector<float>(Elements(shape), fill));
}

// The cast is unchecked, so the pointer must be non-null and refer to a FakeArray.
inline const FakeArray& AsFake(const ArrayPtr& array) { return static_cast<const FakeArray&>(*array); }

class FakeBackend final : public Backend {
public:
    // What an imported function does, by path; what Compile produces from a function.
    std::map<std::string, Function> functions;
    std::function<void(const std::string&)> importHook;
    std::function<Function(Function)> compileHook;
    bool gpu = true;

    uint64_t deviceMemoryLimit = 1000000;
    uint64_t memoryLimit = 0;
    uint64_t cacheLimit = 0;
    uint64_t cacheMemory = 10;
    std::atomic<int> clearCacheCalls{0};
    std::atomic<int> fromBufferCalls{0};
    std::atomic<int> memoryLimitReads{0};
    std::vector<std::string> events;
    std::mutex eventsMutex;

    // Pushes take eventsMutex because several threads may log at once. Code that reads events
    // directly must first make sure that nobody is still logging.
    void Log(const std::string& event) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(event);
    }

    bool GpuAvailable() override { return gpu; }
    void UseGpuAsDefaultDevice() override {}
    uint64_t MemoryLimit() override {
        // Zero means that no limit was set: the defaults give 1000000, and after
        // SetMemoryLimit(5000) the result is 5000.
        ++memoryLimitReads;
        return memoryLimit != 0 ? memoryLimit : deviceMemoryLimit;
    }
    void SetMemoryLimit(uint64_t bytes) override { memoryLimit = bytes; }
    void SetCacheLimit(uint64_t bytes) override { cacheLimit = bytes; }
    uint64_t ActiveMemory() override {
        Log("memory");
        return 111;
    }
    uint64_t PeakMemory() override { return 222; }
    uint64_t CacheMemory() override { return cacheMemory; }
    void ResetPeakMemory() override {}
    void ClearCache() override { ++clearCacheCalls; }

    Function ImportFunction(const std::string& path) override {
        // The hook runs before the lookup so that it can throw its own error. The function is
        // returned by copy, so replacing a map entry later does not change earlier imports.
        if (importHook) importHook(path);
        auto it = functions.find(path);
        if (it == functions.end()) throw std::runtime_error("cannot import " + path);
        return it->second;
    }
    Function Compile(Function function) override { return compileHook ? compileHook(std::move(function)) : function; }
    ArrayPtr Zeros(const std::vector<int64_t>& shape) override { return MakeArray(shape, 0.0f); }
    ArrayPtr FromBuffer(const float* values, const std::vector<int64_t>& shape) override {
        ++fromBufferCalls;
        return std::make_shared<FakeArray>(shape, std::vector<float>(values, values + Elements(shape)));
    }
    ArrayPtr Transpose(const ArrayPtr& array, const std::vector<int>& axes) override {
        const auto& in = AsFake(array);
        const std::vector<int64_t> shape = in.Shape();
        const size_t rank = shape.size();
        std::vector<int64_t> outShape(rank);
        for (size_t i = 0; i < rank; ++i) outShape[i] = shape[static_cast<size_t>(axes[i])];
        std::vector<int64_t> inStride(rank, 1);
        // Row-major strides of the input. For shape {2, 3} and axes {1, 0} they are {3, 1} and
        // outShape is {3, 2}; output element 1 has index {0, 1} and reads source 0 * 1 + 1 * 3 =
        // 3.
        for (size_t i = rank - 1; i > 0; --i) inStride[i - 1] = inStride[i] * shape[i];
        std::vector<float> out(in.Size());
        std::vector<int64_t> index(rank, 0);
        for (size_t flat = 0; flat < out.size(); ++flat) {
            int64_t source = 0;
            for (size_t i = 0; i < rank; ++i) source += index[i] * inStride[static_cast<size_t>(axes[i])];
            out[flat] = in.Values()[static_cast<size_t>(source)];
            // Steps the index like an odometer, last axis fastest: an axis that reaches its size
            // returns to 0 and carries into the one before it.
            for (size_t i = rank; i-- > 0;) {
                if (++index[i] < outShape[i]) break;
                index[i] = 0;
            }
        }
        return std::make_shared<FakeArray>(outShape, std::move(out));
    }
    ArrayPtr Contiguous(const ArrayPtr& array) override {
        const auto& in = AsFake(array);
        if (in.stayNonContiguous) return array;
        return std::make_shared<FakeArray>(in.Shape(), in.Values(), in.IsFloat32(), true);
    }
    void Eval(const ArrayList&) override {}
    ArrayPtr Detach(const ArrayPtr& array) override { return array; }
};

}  // namespace velmora::mlx_bridge::testing
