// The members of the objects behind the host's handles: effects, parameters (with a parameter's
// value at a time), clips and interacts. Each is known to LiveHandles while it lives.

#include <cmath>

#include "host/HostInternal.h"
#include "host/LiveHandlesInternal.h"

namespace velmora::host {

// Registers two addresses, the effect and the paramSet embedded in it; paramSet.effect leads from
// the set back to its effect.
EffectObject::EffectObject(Host::Impl* owner, EffectKind effectKind) : host(owner), kind(effectKind) {
    paramSet.effect = this;
    LiveHandles::Add(this);
    LiveHandles::Add(&paramSet);
}

// Undoes the registrations in reverse order, before the members are destroyed, so FromHandle stops
// resolving this effect first.
EffectObject::~EffectObject() {
    LiveHandles::Remove(&paramSet);
    LiveHandles::Remove(this);
    magic = 0;
    paramSet.magic = 0;
}

// The order of the test matters: magic may be read only once LiveHandles has confirmed the
// address, because a stale handle points at freed memory. Magic then tells an effect from the
// other kinds of object in the same registry.
EffectObject* EffectObject::FromHandle(OfxImageEffectHandle handle) noexcept {
    auto* effect = reinterpret_cast<EffectObject*>(handle);
    return LiveHandles::Contains(effect) && effect->magic == kEffectMagic ? effect : nullptr;
}

// Compares names exactly and returns the first match; the clip stays owned by clips.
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

// A type not listed here yields Unsupported rather than an error. The ParamObject constructor
// passes its own type member, so type has to be initialised before kind.
ParamKind ParamKindOf(const std::string& type) {
    if (type == kOfxParamTypeDouble) return ParamKind::Double;
    if (type == kOfxParamTypeInteger) return ParamKind::Int;
    if (type == kOfxParamTypeBoolean) return ParamKind::Boolean;
    if (type == kOfxParamTypeChoice) return ParamKind::Choice;
    if (type == kOfxParamTypeString) return ParamKind::String;
    if (type == kOfxParamTypePushButton) return ParamKind::PushButton;
    if (type == kOfxParamTypeGroup) return ParamKind::Group;
    if (type == kOfxParamTypePage) return ParamKind::Page;
    return ParamKind::Unsupported;
}

// ---- ParamObject ----------------------------------------------------------------------------------

ParamObject::ParamObject(EffectObject* owner, std::string paramName, std::string paramType, const PropertySet& source)
    : effect(owner), name(std::move(paramName)), type(std::move(paramType)), kind(ParamKindOf(type)), props(source) {
    LiveHandles::Add(this);
}

ParamObject::~ParamObject() {
    LiveHandles::Remove(this);
    magic = 0;
}

ParamObject* ParamObject::FromHandle(OfxParamHandle handle) noexcept {
    auto* param = reinterpret_cast<ParamObject*>(handle);
    return LiveHandles::Contains(param) && param->magic == kParamMagic ? param : nullptr;
}

// Other kinds report false even if their property set says they animate.
bool ParamObject::Animates() const {
    return (kind == ParamKind::Double || kind == ParamKind::Int) && props.GetInt(kOfxParamPropAnimates) != 0;
}

// Without keys the constant value applies. Otherwise the first and last keys hold outside their
// range, numbers are interpolated linearly between keys, and other kinds keep the earlier key's
// value until the next key.
ParamValue ParamObject::ValueAt(double time) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (keys.empty()) {
        return value;
    }
    auto after = keys.lower_bound(time);
    if (after == keys.end()) {
        return std::prev(keys.end())->second;
    }
    // Also keeps std::prev below from stepping before the first key.
    if (after->first == time || after == keys.begin()) {
        return after->second;
    }
    auto before = std::prev(after);
    if (kind != ParamKind::Double && kind != ParamKind::Int) {
        return before->second;
    }
    // The divisor can't be zero: before lies strictly earlier than time and after strictly later.
    const double t = (time - before->first) / (after->first - before->first);
    ParamValue result = before->second;
    if (kind == ParamKind::Double) {
        result.d = before->second.d + (after->second.d - before->second.d) * t;
    } else {
        // Halves round away from zero: with keys 0 -> 10 and 4 -> 20, time 1 gives t = 0.25 and
        // 12.5, which becomes 13.
        result.i = static_cast<int>(std::lround(before->second.i + (after->second.i - before->second.i) * t));
    }
    return result;
}

// Kinds without a value to print, such as groups, pages and push buttons, give an empty string.
std::string ParamObject::Text(const ParamValue& v) const {
    switch (kind) {
        case ParamKind::Double: return FormatDouble(v.d);
        case ParamKind::Int:
        case ParamKind::Boolean:
        case ParamKind::Choice: return std::to_string(v.i);
        case ParamKind::String: return v.s;
        default: return std::string();
    }
}

ClipObject::ClipObject(EffectObject* owner, std::string clipName, const PropertySet& source)
    : effect(owner), name(std::move(clipName)), props(source) {
    LiveHandles::Add(this);
}

ClipObject::~ClipObject() {
    LiveHandles::Remove(this);
    magic = 0;
}

// Checks liveness before magic, as for effects, so a handle to a destroyed clip gives null without
// being dereferenced.
ClipObject* ClipObject::FromHandle(OfxImageClipHandle handle) noexcept {
    auto* clip = reinterpret_cast<ClipObject*>(handle);
    return LiveHandles::Contains(clip) && clip->magic == kClipMagic ? clip : nullptr;
}

// Takes no owner, unlike clips and parameters; registering is the only set-up done here.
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
