#include "host/HostInternal.h"
#include "host/LiveHandlesInternal.h"

namespace velmora::host {

EffectObject::EffectObject(Host::Impl* owner, EffectKind effectKind) : host(owner), kind(effectKind) {
    paramSet.effect = this;
    LiveHandles::Add(this);
    LiveHandles::Add(&paramSet);
}

EffectObject::~EffectObject() {
    LiveHandles::Remove(&paramSet);
    LiveHandles::Remove(this);
    magic = 0;
    paramSet.magic = 0;
}

EffectObject* EffectObject::FromHandle(OfxImageEffectHandle handle) noexcept {
    auto* effect = reinterpret_cast<EffectObject*>(handle);
    return LiveHandles::Contains(effect) && effect->magic == kEffectMagic ? effect : nullptr;
}

ClipObject* EffectObject::FindClip(const std::string& name) const {
    for (const auto& clip : clips) {
        if (clip->name == name) return clip.get();
    }
    return nullptr;
}

ParamObject* EffectObject::FindParam(const std::string& name) const {
    auto found = paramsByName.find(name);
    return found == paramsByName.end() ? nullptr : found->second;
}

ClipObject::ClipObject(EffectObject* owner, std::string clipName, const PropertySet& source)
    : effect(owner), name(std::move(clipName)), props(source) {
    LiveHandles::Add(this);
}

ClipObject::~ClipObject() {
    LiveHandles::Remove(this);
    magic = 0;
}

ClipObject* ClipObject::FromHandle(OfxImageClipHandle handle) noexcept {
    auto* clip = reinterpret_cast<ClipObject*>(handle);
    return LiveHandles::Contains(clip) && clip->magic == kClipMagic ? clip : nullptr;
}

InteractObject::InteractObject() { LiveHandles::Add(this); }

InteractObject::~InteractObject() {
    LiveHandles::Remove(this);
    magic = 0;
}

InteractObject* InteractObject::FromHandle(OfxInteractHandle handle) noexcept {
    auto* interact = reinterpret_cast<InteractObject*>(handle);
    return LiveHandles::Contains(interact) && interact->magic == kInteractMagic ? interact : nullptr;
}

}  // namespace velmora::host
