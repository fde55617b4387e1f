// Parameters of the headless host: descriptor property tables, the parameter suite, and the
// record and instance-changed notification that every write triggers.

#include <cfloat>
#include <climits>
#include <cstdarg>

#include "host/HostInternal.h"
#include "host/LiveHandlesInternal.h"

namespace velmora::host {

bool IsStandardParamType(const std::string& type) {
    static const char* const kStandardTypes[] = {
        kOfxParamTypeInteger,    kOfxParamTypeDouble,    kOfxParamTypeBoolean,   kOfxParamTypeChoice,
        kOfxParamTypeStrChoice,  kOfxParamTypeRGBA,      kOfxParamTypeRGB,       kOfxParamTypeDouble2D,
        kOfxParamTypeInteger2D,  kOfxParamTypeDouble3D,  kOfxParamTypeInteger3D, kOfxParamTypeString,
        kOfxParamTypeCustom,     kOfxParamTypeBytes,     kOfxParamTypeGroup,     kOfxParamTypePage,
        kOfxParamTypePushButton, kOfxParamTypeParametric};
    for (const char* standard : kStandardTypes) {
        if (type == standard) return true;
    }
    return false;
}

bool HasValue(ParamKind kind) {
    return kind == ParamKind::Double || kind == ParamKind::Int || kind == ParamKind::Boolean ||
           kind == ParamKind::Choice || kind == ParamKind::String;
}

// Every property the standard defines for a descriptor of the type, with the standard's default,
// so that a plug-in may set any of them; the host itself reads only some.
void DefineParamDescriptorProperties(PropertySet& props, const std::string& type, const std::string& name) {
    const ParamKind kind = ParamKindOf(type);
    props.DefineString(kOfxPropType, 1, {kOfxTypeParameter}, true);
    props.DefineString(kOfxPropName, 1, {name}, true);
    props.DefineString(kOfxParamPropType, 1, {type}, true);
    props.DefineString(kOfxPropLabel, 1, {name});
    props.DefineString(kOfxPropShortLabel, 1, {name});
    props.DefineString(kOfxPropLongLabel, 1, {name});
    props.DefineString(kOfxPropIcon, 2, {"", ""});
    props.DefineInt(kOfxParamPropSecret, 1, {0});
    props.DefineString(kOfxParamPropHint, 1, {""});
    props.DefineString(kOfxParamPropScriptName, 1, {name});
    props.DefineString(kOfxParamPropParent, 1, {""});
    props.DefineInt(kOfxParamPropEnabled, 1, {1});
    props.DefinePointer(kOfxParamPropDataPtr, 1, {nullptr});
    props.DefineInt(kOfxParamPropCanUndo, 1, {1});
    if (kind != ParamKind::Group && kind != ParamKind::Page) {
        props.DefinePointer(kOfxParamPropInteractV1, 1, {nullptr});
        props.DefineDouble(kOfxParamPropInteractSize, 2, {0.0, 0.0}, true);
        props.DefineDouble(kOfxParamPropInteractSizeAspect, 1, {1.0});
        props.DefineDouble(kOfxParamPropInteractMinimumSize, 2, {10.0, 10.0});
        props.DefineInt(kOfxParamPropInteractPreferedSize, 2, {10, 10});
        props.DefineInt(kOfxParamPropHasHostOverlayHandle, 1, {0}, true);
        props.DefineInt(kOfxParamPropUseHostOverlayHandle, 1, {0});
    }
    if (HasValue(kind) || kind == ParamKind::PushButton) {
        props.DefineInt(kOfxParamPropPersistant, 1, {kind == ParamKind::PushButton ? 0 : 1});
        props.DefineInt(kOfxParamPropEvaluateOnChange, 1, {1});
    }
    if (HasValue(kind)) {
        // This host animates doubles and integers only: it declares that it animates no boolean,
        // choice or string parameter (kOfxParamHostPropSupports...Animation 0), so their
        // descriptors start as not animating. A plug-in may still set the property; this host
        // keeps what it sets and animates only numbers.
        const bool numeric = kind == ParamKind::Double || kind == ParamKind::Int;
        props.DefineInt(kOfxParamPropAnimates, 1, {numeric ? 1 : 0});
        props.DefineInt(kOfxParamPropIsAnimating, 1, {0}, true);
        props.DefineInt(kOfxParamPropIsAutoKeying, 1, {0}, true);
        props.DefineInt(kOfxParamPropPluginMayWrite, 1, {0});
        props.DefineString(kOfxParamPropCacheInvalidation, 1, {kOfxParamInvalidateValueChange});
    }
    switch (kind) {
        case ParamKind::Double:
            props.DefineDouble(kOfxParamPropDefault, 1, {0.0});
            props.DefineDouble(kOfxParamPropMin, 1, {-DBL_MAX});
            props.DefineDouble(kOfxParamPropMax, 1, {DBL_MAX});
            props.DefineDouble(kOfxParamPropDisplayMin, 1, {-DBL_MAX});
            props.DefineDouble(kOfxParamPropDisplayMax, 1, {DBL_MAX});
            props.DefineDouble(kOfxParamPropIncrement, 1, {1.0});
            props.DefineInt(kOfxParamPropDigits, 1, {2});
            props.DefineString(kOfxParamPropDoubleType, 1, {kOfxParamDoubleTypePlain});
            props.DefineString(kOfxParamPropDefaultCoordinateSystem, 1, {kOfxParamCoordinatesCanonical});
            props.DefineInt(kOfxParamPropShowTimeMarker, 1, {0});
            // The standard's default; the plug-in may set another on the descriptor (the instance
            // only reads it). This host interpolates between keys linearly whatever is set.
            props.DefineString(kOfxParamInterpType, 1, {kOfxParamInterpTypeLinear});
            break;
        case ParamKind::Int:
            props.DefineInt(kOfxParamPropDefault, 1, {0});
            props.DefineInt(kOfxParamPropMin, 1, {INT_MIN});
            props.DefineInt(kOfxParamPropMax, 1, {INT_MAX});
            props.DefineInt(kOfxParamPropDisplayMin, 1, {INT_MIN});
            props.DefineInt(kOfxParamPropDisplayMax, 1, {INT_MAX});
            props.DefineString(kOfxParamInterpType, 1, {kOfxParamInterpTypeLinear});
            break;
        case ParamKind::Boolean: props.DefineInt(kOfxParamPropDefault, 1, {0}); break;
        case ParamKind::Choice:
            props.DefineInt(kOfxParamPropDefault, 1, {0});
            props.DefineString(kOfxParamPropChoiceOption, 0, {});
            props.DefineInt(kOfxParamPropChoiceOrder, 0, {});
            break;
        case ParamKind::String:
            props.DefineString(kOfxParamPropDefault, 1, {""});
            props.DefineString(kOfxParamPropStringMode, 1, {kOfxParamStringIsSingleLine});
            props.DefineInt(kOfxParamPropStringFilePathExists, 1, {1});
            break;
        case ParamKind::Group: props.DefineInt(kOfxParamPropGroupOpen, 1, {1}); break;
        case ParamKind::Page: props.DefineString(kOfxParamPropPageChild, 0, {}); break;
        case ParamKind::PushButton:
        case ParamKind::Unsupported: break;
    }
}

void DefineClipDescriptorProperties(PropertySet& props, const std::string& name) {
    props.DefineString(kOfxPropType, 1, {kOfxTypeClip}, true);
    props.DefineString(kOfxPropName, 1, {name}, true);
    props.DefineString(kOfxPropLabel, 1, {name});
    props.DefineString(kOfxPropShortLabel, 1, {name});
    props.DefineString(kOfxPropLongLabel, 1, {name});
    props.DefineString(kOfxImageEffectPropSupportedComponents, 0, {});
    props.DefineInt(kOfxImageEffectPropTemporalClipAccess, 1, {0});
    props.DefineInt(kOfxImageClipPropOptional, 1, {0});
    props.DefineInt(kOfxImageClipPropIsMask, 1, {0});
    props.DefineInt(kOfxImageEffectPropSupportsTiles, 1, {1});
    props.DefineString(kOfxImageClipPropFieldExtraction, 1, {kOfxImageFieldDoubled});
}

// ---- Writes -------------------------------------------------------------------------------------

OfxStatus AfterParamWrite(ParamObject& param, const ParamValue& value, std::optional<double> time, bool byPlugin) {
    EffectObject& effect = *param.effect;
    if (effect.kind != EffectKind::Instance || !effect.state) {
        return kOfxStatOK;
    }
    {
        std::lock_guard<std::mutex> lock(param.mutex);
        param.props.SetInt(kOfxParamPropIsAnimating, param.keys.empty() ? 0 : 1);
    }
    InstanceState& state = *effect.state;
    {
        std::lock_guard<std::mutex> lock(state.recordMutex);
        ParamWrite write{param.name, param.Text(value), time, byPlugin, std::string()};
        if (state.blockOpen && !state.editBlocks.empty()) {
            write.editBlock = state.editBlocks.back().name;
            state.editBlocks.back().params.push_back(param.name);
        }
        state.writes.push_back(std::move(write));
    }
    if (state.creating) {
        return kOfxStatOK;
    }
    const double when = time.value_or(effect.host->currentTime.load());
    const OfxStatus status = NotifyInstanceChanged(effect, kOfxTypeParameter, param.name,
                                                   byPlugin ? kOfxChangePluginEdited : kOfxChangeUserEdited, when);
    for (const std::string& slave : effect.props.GetStrings(kOfxImageEffectPropClipPreferencesSlaveParam)) {
        if (slave == param.name) {
            RunClipPreferences(effect);
            break;
        }
    }
    return status;
}

// ---- Parameter suite ------------------------------------------------------------------------------

namespace {

ParamSetObject* ParamSetOf(OfxParamSetHandle handle) {
    auto* set = reinterpret_cast<ParamSetObject*>(handle);
    return LiveHandles::Contains(set) && set->magic == kParamSetMagic ? set : nullptr;
}

OfxStatus ParamDefine(OfxParamSetHandle paramSet, const char* type, const char* name, OfxPropertySetHandle* props) {
    if (auto fault = CheckFault("paramDefine", name)) return *fault;
    ParamSetObject* set = ParamSetOf(paramSet);
    if (set == nullptr || set->effect->kind == EffectKind::Instance) return kOfxStatErrBadHandle;
    if (type == nullptr || name == nullptr || *name == '\0') return kOfxStatErrValue;
    EffectObject& effect = *set->effect;
    if (ParamKindOf(type) == ParamKind::Unsupported) {
        if (effect.host->unheldParam.empty()) {
            effect.host->unheldParam = "'" + std::string(name) + "' of type " + type;
        }
        return IsStandardParamType(type) ? kOfxStatErrUnsupported : kOfxStatErrUnknown;
    }
    if (effect.FindParam(name) != nullptr) return kOfxStatErrExists;
    PropertySet templateProps(name);
    DefineParamDescriptorProperties(templateProps, type, name);
    auto param = std::make_unique<ParamObject>(&effect, name, type, templateProps);
    Host::Impl* host = effect.host;
    param->props.SetRecorder([host](const DescriptorCall& call) { host->RecordDescriptorCall(call); });
    host->RecordDescriptorCall(DescriptorCall{"paramDefine", name, type, 0});
    ParamObject* raw = param.get();
    effect.params.push_back(std::move(param));
    effect.paramsByName[name] = raw;
    if (props != nullptr) *props = raw->props.Handle();
    return kOfxStatOK;
}

OfxStatus ParamGetHandle(OfxParamSetHandle paramSet, const char* name, OfxParamHandle* param,
                         OfxPropertySetHandle* props) {
    if (auto fault = CheckFault("paramGetHandle", name)) return *fault;
    ParamSetObject* set = ParamSetOf(paramSet);
    if (set == nullptr) return kOfxStatErrBadHandle;
    ParamObject* found = name == nullptr ? nullptr : set->effect->FindParam(name);
    if (found == nullptr) return kOfxStatErrUnknown;
    if (param != nullptr) *param = found->Handle();
    if (props != nullptr) *props = found->props.Handle();
    return kOfxStatOK;
}

OfxStatus ParamSetGetPropertySet(OfxParamSetHandle paramSet, OfxPropertySetHandle* props) {
    ParamSetObject* set = ParamSetOf(paramSet);
    if (set == nullptr || props == nullptr) return kOfxStatErrBadHandle;
    *props = set->effect->props.Handle();
    return kOfxStatOK;
}

OfxStatus ParamGetPropertySet(OfxParamHandle handle, OfxPropertySetHandle* props) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr || props == nullptr) return kOfxStatErrBadHandle;
    *props = param->props.Handle();
    return kOfxStatOK;
}

// Storage for the strings handed out by the getters, per thread and parameter.
thread_local std::map<const ParamObject*, std::string> tReturnedStrings;

OfxStatus WriteOut(ParamObject& param, const ParamValue& value, va_list arguments) {
    switch (param.kind) {
        case ParamKind::Double: *va_arg(arguments, double*) = value.d; return kOfxStatOK;
        case ParamKind::Int:
        case ParamKind::Boolean:
        case ParamKind::Choice: *va_arg(arguments, int*) = value.i; return kOfxStatOK;
        case ParamKind::String: {
            std::string& stored = tReturnedStrings[&param];
            stored = value.s;
            *va_arg(arguments, char**) = const_cast<char*>(stored.c_str());
            return kOfxStatOK;
        }
        default: return kOfxStatErrBadHandle;
    }
}

bool ReadIn(ParamObject& param, ParamValue& value, va_list arguments) {
    switch (param.kind) {
        case ParamKind::Double: value.d = va_arg(arguments, double); return true;
        case ParamKind::Int:
        case ParamKind::Choice: value.i = va_arg(arguments, int); return true;
        case ParamKind::Boolean: value.i = va_arg(arguments, int) != 0 ? 1 : 0; return true;
        case ParamKind::String: {
            const char* text = va_arg(arguments, const char*);
            value.s = text == nullptr ? std::string() : std::string(text);
            return true;
        }
        default: return false;
    }
}

OfxStatus ParamGetValue(OfxParamHandle handle, ...) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("paramGetValue", param->name.c_str())) return *fault;
    NoteSuiteThread("paramGetValue");
    const ParamValue value = param->ValueAt(param->effect->host->currentTime.load());
    va_list arguments;
    va_start(arguments, handle);
    const OfxStatus status = WriteOut(*param, value, arguments);
    va_end(arguments);
    return status;
}

OfxStatus ParamGetValueAtTime(OfxParamHandle handle, OfxTime time, ...) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("paramGetValueAtTime", param->name.c_str())) return *fault;
    NoteSuiteThread("paramGetValueAtTime");
    const ParamValue value = param->ValueAt(time);
    va_list arguments;
    va_start(arguments, time);
    const OfxStatus status = WriteOut(*param, value, arguments);
    va_end(arguments);
    return status;
}

OfxStatus ParamGetDerivative(OfxParamHandle, OfxTime, ...) { return kOfxStatErrUnsupported; }

OfxStatus ParamGetIntegral(OfxParamHandle, OfxTime, OfxTime, ...) { return kOfxStatErrUnsupported; }

// A plain write sets a key at the current time when the parameter animates and has keys (or the
// host keys automatically); otherwise the static value.
OfxStatus StoreValue(ParamObject& param, const ParamValue& value, std::optional<double> time, bool byPlugin) {
    std::optional<double> keyTime = time;
    {
        std::lock_guard<std::mutex> lock(param.mutex);
        if (!keyTime && param.Animates() &&
            (!param.keys.empty() || param.props.GetInt(kOfxParamPropIsAutoKeying) != 0)) {
            keyTime = param.effect->host->currentTime.load();
        }
        if (keyTime) {
            param.keys[*keyTime] = value;
        } else {
            param.value = value;
        }
    }
    return AfterParamWrite(param, value, keyTime, byPlugin);
}

OfxStatus ParamSetValue(OfxParamHandle handle, ...) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr || param->effect->kind != EffectKind::Instance) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("paramSetValue", param->name.c_str())) return *fault;
    NoteSuiteThread("paramSetValue");
    ParamValue value;
    va_list arguments;
    va_start(arguments, handle);
    const bool read = ReadIn(*param, value, arguments);
    va_end(arguments);
    if (!read) return kOfxStatErrBadHandle;
    StoreValue(*param, value, std::nullopt, true);
    return kOfxStatOK;
}

OfxStatus ParamSetValueAtTime(OfxParamHandle handle, OfxTime time, ...) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr || param->effect->kind != EffectKind::Instance) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("paramSetValueAtTime", param->name.c_str())) return *fault;
    NoteSuiteThread("paramSetValueAtTime");
    if (!param->Animates()) return kOfxStatErrValue;
    ParamValue value;
    va_list arguments;
    va_start(arguments, time);
    const bool read = ReadIn(*param, value, arguments);
    va_end(arguments);
    if (!read) return kOfxStatErrBadHandle;
    StoreValue(*param, value, time, true);
    return kOfxStatOK;
}

OfxStatus ParamGetNumKeys(OfxParamHandle handle, unsigned int* count) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr || count == nullptr) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("paramGetNumKeys", param->name.c_str())) return *fault;
    std::lock_guard<std::mutex> lock(param->mutex);
    *count = static_cast<unsigned int>(param->keys.size());
    return kOfxStatOK;
}

OfxStatus ParamGetKeyTime(OfxParamHandle handle, unsigned int nth, OfxTime* time) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr || time == nullptr) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("paramGetKeyTime", param->name.c_str())) return *fault;
    std::lock_guard<std::mutex> lock(param->mutex);
    if (nth >= param->keys.size()) return kOfxStatErrBadIndex;
    *time = std::next(param->keys.begin(), static_cast<long>(nth))->first;
    return kOfxStatOK;
}

OfxStatus ParamGetKeyIndex(OfxParamHandle handle, OfxTime time, int direction, int* index) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr || index == nullptr) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("paramGetKeyIndex", param->name.c_str())) return *fault;
    std::lock_guard<std::mutex> lock(param->mutex);
    int position = 0;
    int found = -1;
    for (const auto& [keyTime, value] : param->keys) {
        if (direction == 0 && keyTime == time) found = position;
        if (direction < 0 && keyTime < time) found = position;
        if (direction > 0 && keyTime > time && found < 0) found = position;
        ++position;
    }
    if (found < 0) return kOfxStatFailed;
    *index = found;
    return kOfxStatOK;
}

OfxStatus ParamDeleteKey(OfxParamHandle handle, OfxTime time) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr || param->effect->kind != EffectKind::Instance) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("paramDeleteKey", param->name.c_str())) return *fault;
    ParamValue now;
    {
        std::lock_guard<std::mutex> lock(param->mutex);
        auto found = param->keys.find(time);
        if (found == param->keys.end()) return kOfxStatErrBadIndex;
        now = found->second;
        param->keys.erase(found);
    }
    AfterParamWrite(*param, now, time, true);
    return kOfxStatOK;
}

OfxStatus ParamDeleteAllKeys(OfxParamHandle handle) {
    ParamObject* param = ParamObject::FromHandle(handle);
    if (param == nullptr || param->effect->kind != EffectKind::Instance) return kOfxStatErrBadHandle;
    if (auto fault = CheckFault("paramDeleteAllKeys", param->name.c_str())) return *fault;
    ParamValue now;
    {
        std::lock_guard<std::mutex> lock(param->mutex);
        if (param->keys.empty()) return kOfxStatOK;
        // The value the parameter showed at the current time becomes its static value.
        const double current = param->effect->host->currentTime.load();
        auto after = param->keys.lower_bound(current);
        now = after == param->keys.end() ? std::prev(after)->second : after->second;
        param->value = now;
        param->keys.clear();
    }
    AfterParamWrite(*param, now, std::nullopt, true);
    return kOfxStatOK;
}

OfxStatus ParamCopy(OfxParamHandle, OfxParamHandle, OfxTime, const OfxRangeD*) { return kOfxStatErrUnsupported; }

OfxStatus ParamEditBegin(OfxParamSetHandle paramSet, const char* name) {
    if (auto fault = CheckFault("paramEditBegin", name)) return *fault;
    ParamSetObject* set = ParamSetOf(paramSet);
    if (set == nullptr || set->effect->kind != EffectKind::Instance || !set->effect->state) return kOfxStatErrBadHandle;
    InstanceState& state = *set->effect->state;
    std::lock_guard<std::mutex> lock(state.recordMutex);
    if (state.blockOpen) return kOfxStatFailed;  // edit blocks do not nest
    state.editBlocks.push_back(EditBlock{name == nullptr ? std::string() : std::string(name), {}, false});
    state.blockOpen = true;
    return kOfxStatOK;
}

OfxStatus ParamEditEnd(OfxParamSetHandle paramSet) {
    if (auto fault = CheckFault("paramEditEnd")) return *fault;
    ParamSetObject* set = ParamSetOf(paramSet);
    if (set == nullptr || set->effect->kind != EffectKind::Instance || !set->effect->state) return kOfxStatErrBadHandle;
    InstanceState& state = *set->effect->state;
    std::lock_guard<std::mutex> lock(state.recordMutex);
    if (!state.blockOpen) return kOfxStatFailed;
    state.editBlocks.back().closed = true;
    state.blockOpen = false;
    return kOfxStatOK;
}

}  // namespace

// User edits made through the host API use the same storage rules as plug-in writes.
OfxStatus StoreUserValue(ParamObject& param, const ParamValue& value, std::optional<double> time) {
    return StoreValue(param, value, time, false);
}

const OfxParameterSuiteV1& ParameterSuite() noexcept {
    static const OfxParameterSuiteV1 suite{ParamDefine,         ParamGetHandle,   ParamSetGetPropertySet,
                                           ParamGetPropertySet, ParamGetValue,    ParamGetValueAtTime,
                                           ParamGetDerivative,  ParamGetIntegral, ParamSetValue,
                                           ParamSetValueAtTime, ParamGetNumKeys,  ParamGetKeyTime,
                                           ParamGetKeyIndex,    ParamDeleteKey,   ParamDeleteAllKeys,
                                           ParamCopy,           ParamEditBegin,   ParamEditEnd};
    return suite;
}

}  // namespace velmora::host
