// The last visible presentations of the renderer: the settled and the draft face the viewer last
// saw for a frame, which a superseded or cancelled render shows again rather than the bare source.
#include "render/ProductionRenderer.h"

namespace velmora::native {

// Callers hold mutex_, since the returned pointer leads into the slots themselves. A slot without
// a decoded result never matches, even when its default fields equal the arguments. Time compares
// exactly.
ProductionRenderer::LastVisible::Slot* ProductionRenderer::LastVisible::Matching(uint64_t cacheEpoch,
                                                                                 const std::string& identity,
                                                                                 double time,
                                                                                 const RenderRect& bounds) {
    for (Slot* slot : {&settledSlot_, &draftSlot_}) {
        if (slot->decoded && slot->cacheEpoch == cacheEpoch && slot->identity == identity && slot->time == time &&
            slot->bounds == bounds) {
            return slot;
        }
    }
    return nullptr;
}

bool ProductionRenderer::LastVisible::StoreSettled(uint64_t cacheEpoch, const std::string& identity, double time,
                                                   const RenderRect& bounds, const CropTransform& crop,
                                                   uint64_t settingsGeneration,
                                                   std::shared_ptr<const inference::LivePortraitDecodeResult> decoded,
                                                   std::vector<Point2d> landmarks, double registrationX,
                                                   double registrationY, bool fullQuality) {
    if (!decoded) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* match = Matching(cacheEpoch, identity, time, bounds);
    // Older settings never replace newer ones for the same frame: with generation 5 stored, 4 is
    // refused while 5 or 6 goes on.
    if (match != nullptr && match->settingsGeneration > settingsGeneration) return false;
    Slot* target = nullptr;
    if (match != nullptr && fullQuality) {
        // A full-quality result moves the frame from the draft slot to the settled one. Clearing
        // the draft keeps one frame from standing in both slots.
        if (match == &draftSlot_) draftSlot_ = Slot{};
        target = &settledSlot_;
    } else if (match != nullptr) {
        // Replaced where it stands, again so that the frame fills one slot only.
        target = match;
    } else {
        // A frame not held yet displaces whatever the slot for its quality contains; generations
        // of different frames are not compared.
        target = fullQuality ? &settledSlot_ : &draftSlot_;
    }
    Slot slot;
    slot.filled = true;
    slot.cacheEpoch = cacheEpoch;
    slot.identity = identity;
    slot.time = time;
    slot.bounds = bounds;
    slot.crop = crop;
    slot.settingsGeneration = settingsGeneration;
    slot.decoded = std::move(decoded);
    slot.landmarks = std::move(landmarks);
    slot.registrationX = registrationX;
    slot.registrationY = registrationY;
    *target = std::move(slot);
    return true;
}

std::optional<ProductionRenderer::LastVisible::Slot> ProductionRenderer::LastVisible::Lookup(
    uint64_t cacheEpoch, const std::string& identity, double time, const RenderRect& bounds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The cast is needed because Matching returns a writable slot for StoreSettled. Here it is
    // only read, and the returned copy is made under the lock, so a later store cannot change it.
    Slot* match = const_cast<LastVisible*>(this)->Matching(cacheEpoch, identity, time, bounds);
    if (match == nullptr) return std::nullopt;
    return *match;
}

void ProductionRenderer::LastVisible::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    settledSlot_ = Slot{};
    draftSlot_ = Slot{};
}

// Clears by time alone, whatever the epoch, identity or bounds. When the mutex is busy nothing is
// cleared, and the caller is not told.
void ProductionRenderer::LastVisible::ClearAt(double time) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // a render never waits on another render to clear a stale slot
    for (Slot* slot : {&settledSlot_, &draftSlot_}) {
        if (slot->decoded && slot->time == time) *slot = Slot{};
    }
}

}  // namespace velmora::native
