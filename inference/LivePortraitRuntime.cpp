/*
 * Computes the hash identities of the ONNX runtime sets and manages the single Impl that a
 * LivePortraitRuntime owns. A new runtime holds an Impl that is not loaded, and LoadForValidation
 * later replaces it. Moving hands the Impl over, so the source is left with none.
 */
#include "inference/LivePortraitRuntime.h"

#include <string>
#include <utility>

#include "inference/LivePortraitRuntimeImplInternal.h"

namespace velmora::inference {

namespace liveportrait {

uint64_t Fnv1a64(std::string_view text) noexcept {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // Without the cast a signed char such as 0xE9 would be sign-extended and flip the upper
        // hash bits too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

uint64_t OnnxRuntimeSetIdentity() {
    static const uint64_t identity = NonZero(Fnv1a64(OrtRuntimeVersionIdentity() + "-liveportrait-v1"));
    return identity;
}

double MillisecondsSince(SteadyClock::time_point start) noexcept {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

}  // namespace liveportrait

uint64_t LivePortraitOnnxRuntimeSetIdentity() { return liveportrait::OnnxRuntimeSetIdentity(); }

uint64_t LivePortraitCpuDecoderRuntimeSetIdentity(uint64_t identity) {
    return liveportrait::NonZero(liveportrait::Fnv1a64(std::to_string(identity) + "|decoder-provider=cpu"));
}

// Every selection starts as the plain CPU selection (request cpu, no provider options).
LivePortraitRuntime::Impl::Impl() = default;

LivePortraitRuntime::LivePortraitRuntime() : impl_(std::make_unique<Impl>()) {}
LivePortraitRuntime::~LivePortraitRuntime() = default;
LivePortraitRuntime::LivePortraitRuntime(LivePortraitRuntime&& other) noexcept = default;

LivePortraitRuntime& LivePortraitRuntime::operator=(LivePortraitRuntime&& other) noexcept {
    // In a self-move the steps below would destroy the state and leave impl_ null.
    if (this != &other) {
        // The new state is installed before the old one (and its resident decoders) is destroyed.
        std::unique_ptr<Impl> previous = std::move(impl_);
        impl_ = std::move(other.impl_);
        previous.reset();
    }
    return *this;
}

// The pointer is tested first because a moved-from runtime has no Impl.
bool LivePortraitRuntime::IsLoaded() const { return impl_ && impl_->loaded; }

}  // namespace velmora::inference
