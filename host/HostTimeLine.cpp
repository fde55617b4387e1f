// The time line suite. The time line of an instance is the host's current time, except on a render
// thread, where it is the frame being rendered (moved only for that render by gotoTime); its bounds
// are the frame range of the instance's source. The host's current time is kept here too.

#include "host/HostInternal.h"

namespace velmora::host {
namespace {

EffectObject* InstanceOf(void* handle) {
    EffectObject* effect = EffectObject::FromHandle(static_cast<OfxImageEffectHandle>(handle));
    return effect != nullptr && effect->kind == EffectKind::Instance && effect->state ? effect : nullptr;
}

RenderContext* RenderOf(const EffectObject& effect) {
    RenderContext* render = CurrentRender();
    return render != nullptr && render->effect == &effect ? render : nullptr;
}

OfxStatus GetTime(void* instance, double* time) {
    if (auto fault = CheckFault("getTime")) return *fault;
    EffectObject* effect = InstanceOf(instance);
    if (effect == nullptr) return kOfxStatErrBadHandle;
    if (time == nullptr) return kOfxStatErrValue;
    if (const RenderContext* render = RenderOf(*effect)) {
        *time = render->timelineTime.value_or(render->time);
    } else {
        *time = effect->host->currentTime.load();
    }
    return kOfxStatOK;
}

OfxStatus GotoTime(void* instance, double time) {
    if (auto fault = CheckFault("gotoTime")) return *fault;
    EffectObject* effect = InstanceOf(instance);
    if (effect == nullptr) return kOfxStatErrBadHandle;
    if (RenderContext* render = RenderOf(*effect)) {
        // Other frames rendering at the same time keep their own time.
        render->timelineTime = time;
    } else {
        effect->host->currentTime.store(time);
    }
    return kOfxStatOK;
}

OfxStatus GetTimeBounds(void* instance, double* firstTime, double* lastTime) {
    if (auto fault = CheckFault("getTimeBounds")) return *fault;
    EffectObject* effect = InstanceOf(instance);
    if (effect == nullptr) return kOfxStatErrBadHandle;
    if (firstTime == nullptr || lastTime == nullptr) return kOfxStatErrValue;
    const InstanceState& state = *effect->state;
    *firstTime = state.source ? static_cast<double>(state.source->First()) : 0.0;
    *lastTime = state.source ? static_cast<double>(state.source->Last()) : 0.0;
    return kOfxStatOK;
}

}  // namespace

void Host::SetCurrentTime(double time) noexcept { impl_->currentTime.store(time); }

double Host::CurrentTime() const noexcept { return impl_->currentTime.load(); }

const OfxTimeLineSuiteV1& TimeLineSuite() noexcept {
    static const OfxTimeLineSuiteV1 suite{GetTime, GotoTime, GetTimeBounds};
    return suite;
}

}  // namespace velmora::host
