#pragma once

// Shot signatures of the clip's frames, shared by the concurrent renders of one instance. A
// signature is computed from the host image of a frame and remembered with that image's content
// identity, so that a reader holding another image of the same frame can tell the record is stale.

#include <cstdint>
#include <memory>
#include <string>

#include "render/GenerationReservationCache.h"
#include "render/RendererCaches.h"
#include "tracking/ShotSignature.h"

namespace velmora::native {

struct ShotSignatureKey {
    uint64_t generation = 0;
    int64_t frame = 0;
    RenderRect bounds;
    double pixelAspectRatio = 1.0;

    // Every field; the ratio with ==, so a NaN never matches.
    bool operator==(const ShotSignatureKey& other) const = default;
};

struct ShotSignatureValue {
    ShotSignature signature;
    std::string contentIdentity;
};

class ShotSignatureCache : public GenerationReservationCache<ShotSignatureKey, ShotSignatureValue> {
public:
    using Key = ShotSignatureKey;
    using Value = ShotSignatureValue;
    static constexpr uint64_t kCapacity = 4096;

    ShotSignatureCache() : GenerationReservationCache(kCapacity) {}

    // The stored signature or empty. Never waits and never leaves a reservation behind: one handed to
    // this lookup is withdrawn at once, so that the render computing the signature is not blocked.
    std::shared_ptr<const Value> Lookup(const Key& key) {
        std::shared_ptr<const Value> value;
        const ReservationOutcome outcome = TryLookupOrReserve(key.generation, key, value);
        if (outcome == ReservationOutcome::Hit) return value;
        if (outcome == ReservationOutcome::Reserved) Abandon(key);
        return {};
    }

    void Publish(const Key& key, std::shared_ptr<const Value> value) {
        GenerationReservationCache::Publish(key.generation, key, std::move(value));
    }
};

}  // namespace velmora::native
