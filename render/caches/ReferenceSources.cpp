// The renderer's prepared sources of reference crops, its shot signatures, and the rule that tells
// final reference rejections from retryable ones.

#include <algorithm>
#include <array>
#include <cmath>

#include "render/ProductionRenderer.h"
#include "render/caches/ReferenceRejectionInternal.h"

namespace velmora::native {

namespace detail {

bool IsRetryableReferenceRejection(std::string_view reason) noexcept {
    static constexpr std::array<std::string_view, 9> kFinal = {
        "appearance",
        "motion-fit",
        "source-cut",
        "unavailable",
        "face-bridged",
        "face-unavailable",
        "face-association",
        "controls-or-detection-region",
        "incompatible-without-consumer",
    };
    const std::string_view cause = reason.substr(0, reason.find('('));
    return std::find(kFinal.begin(), kFinal.end(), cause) == kFinal.end();
}

}  // namespace detail

void ProductionRenderer::ReferenceSources::Insert(const inference::DecodedResultCacheKey& key,
                                                  std::shared_ptr<const inference::PreparedSource> source) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!enabled || limit == 0) return;
    entries.remove_if([&](const Entry& entry) { return entry.key == key; });
    entries.push_front(Entry{key, std::move(source)});
    Trim();
}

void ProductionRenderer::ReferenceSources::Trim() {
    const auto spared = [this](const Entry& entry) {
        const double time = entry.key.source.renderTime;
        return focusedTime && std::isfinite(time) && std::fabs(time - *focusedTime) <= 10.0;
    };
    while (entries.size() > limit) {
        // The oldest entry outside the focused neighbourhood goes; when all lie inside it, the
        // oldest. The entry just inserted may be the one that goes.
        auto victim = std::prev(entries.end());
        for (auto candidate = entries.rbegin(); candidate != entries.rend(); ++candidate) {
            if (!spared(*candidate)) {
                victim = std::prev(candidate.base());
                break;
            }
        }
        entries.erase(victim);
    }
}

std::shared_ptr<const inference::PreparedSource> ProductionRenderer::ReferenceSources::FindLocked(
    const inference::DecodedResultCacheKey& key) const {
    for (const Entry& entry : entries) {
        if (entry.key == key) return entry.source;
    }
    return nullptr;
}

std::shared_ptr<const ProductionRenderer::ShotSignatures::Value> ProductionRenderer::ShotSignatures::Lookup(
    const Key& key) {
    ValuePointer value;
    switch (TryLookupOrReserve(key.generation, key, value)) {
        case ReservationOutcome::Hit: return value;
        case ReservationOutcome::Reserved:
            // This lookup computes nothing: withdraw the reservation so that others do not wait.
            Abandon(key);
            return nullptr;
        case ReservationOutcome::InFlight:
        case ReservationOutcome::Stale: break;
    }
    return nullptr;
}

}  // namespace velmora::native
