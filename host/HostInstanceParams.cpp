/*
 * Reads and changes an instance's parameters by name. Text edits are parsed by the parameter's
 * kind and handed to the typed setters, which check the kind, fit or refuse the value, and pass it
 * on to be stored and reported to the plug-in. The plug-in's status becomes the returned Status,
 * and the main queue is pumped before a setter that reported a change returns. Typed readers fall
 * back to the host's current time when none is given. Keys are guarded by the parameter's own
 * mutex, the recorded writes and edit blocks by the instance's record mutex.
 */
#include "host/internal/Host.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/HostInstanceInternal.h"
#include "host/HostInternal.h"

namespace velmora::host {

// True only when the number uses up the whole text: "12" is an Int, while "12px", "1.5", " 12" and
// an empty text are not. Use the value only after true, since "12px" has already written 12 into
// it before the end check fails.
bool ParseValue(ParamKind kind, const std::string& text, ParamValue& value) {
    switch (kind) {
        case ParamKind::Double: {
            auto result = std::from_chars(text.data(), text.data() + text.size(), value.d);
            return result.ec == std::errc() && result.ptr == text.data() + text.size();
        }
        case ParamKind::Int:
        case ParamKind::Boolean:
        // Boolean and Choice live in the same integer as Int, so here they are digits; words such
        // as "true" and option labels are handled in SetParamText.
        case ParamKind::Choice: {
            auto result = std::from_chars(text.data(), text.data() + text.size(), value.i);
            return result.ec == std::errc() && result.ptr == text.data() + text.size();
        }
        case ParamKind::String: value.s = text; return true;
        default: return false;
    }
}

// kOfxStatReplyDefault counts as accepted too: a plug-in that does not handle the change has not
// refused it.
Status AcceptedChange(const std::string& name, OfxStatus status) {
    if (ActionSucceeded(status)) return Status::Success();
    return Status::Error(StatusCode::Internal,
                         "the instance did not accept the change of " + name + ": " + OfxStatusName(status));
}

bool Instance::HasParam(const std::string& name) const { return effect_->FindParam(name) != nullptr; }

std::vector<std::string> Instance::ParamNames() const {
    std::vector<std::string> names;
    for (const auto& param : effect_->params) names.push_back(param->name);
    return names;
}

std::string Instance::ParamType(const std::string& name) const {
    ParamObject* param = effect_->FindParam(name);
    return param == nullptr ? std::string() : param->type;
}

// The setters called from here look the parameter up again and do the clamping and range checks,
// so this method only has to turn text into a value of the right kind.
Status Instance::SetParamText(const std::string& name, const std::string& text) {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr) {
        return HostRequestError("unknown parameter '" + name + "'");
    }
    switch (param->kind) {
        case ParamKind::Double: {
            ParamValue value;
            // from_chars also reads "inf" and "nan". They must be stopped here, because a NaN
            // passes through std::clamp unchanged and would be stored.
            if (!ParseValue(ParamKind::Double, text, value) || !std::isfinite(value.d)) {
                return HostRequestError("parameter '" + name + "' takes a number, not '" + text + "'");
            }
            return SetDouble(name, value.d);
        }
        case ParamKind::Int: {
            ParamValue value;
            if (!ParseValue(ParamKind::Int, text, value)) {
                return HostRequestError("parameter '" + name + "' takes a whole number, not '" + text + "'");
            }
            return SetInt(name, value.i);
        }
        case ParamKind::Boolean: {
            // The words are matched exactly, so "True" is refused.
            if (text == "1" || text == "true" || text == "on" || text == "yes") return SetBool(name, true);
            if (text == "0" || text == "false" || text == "off" || text == "no") return SetBool(name, false);
            return HostRequestError("parameter '" + name + "' takes true or false, not '" + text + "'");
        }
        case ParamKind::Choice: {
            const std::vector<std::string> options = param->props.GetStrings(kOfxParamPropChoiceOption);
            // Labels are tried before indices. With the options "2", "4" and "8", the text "2"
            // picks index 0 by its label, while "1" matches no label and is then read as index 1.
            for (size_t i = 0; i < options.size(); ++i) {
                if (options[i] == text) return SetChoice(name, static_cast<int>(i));
            }
            ParamValue value;
            if (ParseValue(ParamKind::Choice, text, value)) return SetChoice(name, value.i);
            return HostRequestError("parameter '" + name + "' has no option '" + text + "'");
        }
        case ParamKind::String: return SetString(name, text);
        // The text is ignored; setting a button means pressing it.
        case ParamKind::PushButton: return PressButton(name);
        default: return HostRequestError("parameter '" + name + "' holds no value");
    }
}

namespace {

// Finds a parameter and checks that its kind is among those the caller can handle. On null the
// error is set and the caller returns it; otherwise the error is left untouched.
ParamObject* ParamOfKind(EffectObject& effect, const std::string& name, std::initializer_list<ParamKind> kinds,
                         Status& error) {
    ParamObject* param = effect.FindParam(name);
    if (param == nullptr) {
        error = HostRequestError("unknown parameter '" + name + "'");
        return nullptr;
    }
    if (std::find(kinds.begin(), kinds.end(), param->kind) == kinds.end()) {
        error = HostRequestError("parameter '" + name + "' is a " + param->type + " parameter");
        return nullptr;
    }
    return param;
}

}  // namespace

Status Instance::SetDouble(const std::string& name, double value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Double}, error);
    if (param == nullptr) return error;
    ParamValue v;
    // An out-of-range value is clamped, not refused: with limits 0 and 10, 12.5 is stored as 10.
    // std::clamp requires that the minimum is not above the maximum.
    v.d = std::clamp(value, param->props.GetDouble(kOfxParamPropMin), param->props.GetDouble(kOfxParamPropMax));
    // No time is given, so StoreUserValue decides between the static value and a key at the
    // current time.
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    // The result is taken before the queue is pumped, so it reflects the plug-in's answer to this
    // change alone.
    host_.PumpMainQueue();
    return result;
}

Status Instance::SetInt(const std::string& name, int value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Int}, error);
    if (param == nullptr) return error;
    ParamValue v;
    v.i = std::clamp(value, param->props.GetInt(kOfxParamPropMin), param->props.GetInt(kOfxParamPropMax));
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    host_.PumpMainQueue();
    return result;
}

Status Instance::SetBool(const std::string& name, bool value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Boolean}, error);
    if (param == nullptr) return error;
    ParamValue v;
    v.i = value ? 1 : 0;
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    host_.PumpMainQueue();
    return result;
}

Status Instance::SetChoice(const std::string& name, int index) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Choice}, error);
    if (param == nullptr) return error;
    // An index is refused rather than clamped, since a neighbouring option would mean something
    // else. Three options allow 0 to 2; with no options every index is refused.
    const int options = param->props.Dimension(kOfxParamPropChoiceOption);
    if (index < 0 || index >= options) {
        return HostRequestError("parameter '" + name + "' has no option " + std::to_string(index));
    }
    ParamValue v;
    v.i = index;
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    host_.PumpMainQueue();
    return result;
}

Status Instance::SetString(const std::string& name, const std::string& value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::String}, error);
    if (param == nullptr) return error;
    ParamValue v;
    v.s = value;
    Status result = AcceptedChange(name, StoreUserValue(*param, v, std::nullopt));
    host_.PumpMainQueue();
    return result;
}

// Unlike the other setters it passes an explicit time, so the value becomes a key there. Int
// parameters also take the value as a double.
Status Instance::SetKey(const std::string& name, double time, double value) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Double, ParamKind::Int}, error);
    if (param == nullptr) return error;
    if (!param->Animates()) {
        return HostRequestError("parameter '" + name + "' does not animate");
    }
    ParamValue v;
    if (param->kind == ParamKind::Double) {
        v.d = std::clamp(value, param->props.GetDouble(kOfxParamPropMin), param->props.GetDouble(kOfxParamPropMax));
    } else {
        // Rounding comes before clamping, and halves go away from zero: 2.5 becomes 3 and -2.5
        // becomes -3.
        v.i = std::clamp(static_cast<int>(std::lround(value)), param->props.GetInt(kOfxParamPropMin),
                         param->props.GetInt(kOfxParamPropMax));
    }
    Status result = AcceptedChange(name, StoreUserValue(*param, v, time));
    host_.PumpMainQueue();
    return result;
}

// Without keys the static value applies again, so that value is the one reported to the plug-in.
// The keys are gone even when the plug-in then refuses the change.
Status Instance::DeleteAllKeys(const std::string& name) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::Double, ParamKind::Int}, error);
    if (param == nullptr) return error;
    ParamValue now;
    {
        // The lock ends with this block, before AfterParamWrite calls into the plug-in. std::mutex
        // is not recursive, so a read of this parameter's keys from there would deadlock if it
        // were still held.
        std::lock_guard<std::mutex> lock(param->mutex);
        // Nothing changed, so the plug-in is not told.
        if (param->keys.empty()) return Status::Success();
        param->keys.clear();
        now = param->value;
    }
    Status result = AcceptedChange(name, AfterParamWrite(*param, now, std::nullopt, false));
    host_.PumpMainQueue();
    return result;
}

Status Instance::PressButton(const std::string& name) {
    Status error;
    ParamObject* param = ParamOfKind(*effect_, name, {ParamKind::PushButton}, error);
    if (param == nullptr) return error;
    // A button has no value to store; the empty one only fills the argument, and the press reaches
    // the plug-in as a change by the user.
    Status result = AcceptedChange(name, AfterParamWrite(*param, ParamValue{}, std::nullopt, false));
    host_.PumpMainQueue();
    return result;
}

std::optional<double> Instance::Double(const std::string& name, std::optional<double> time) const {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr || param->kind != ParamKind::Double) return std::nullopt;
    return param->ValueAt(time.value_or(host_.CurrentTime())).d;
}

// Serves the three kinds held as integers, so a Boolean reads as 0 or 1 and a Choice as its index.
std::optional<int> Instance::Int(const std::string& name, std::optional<double> time) const {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr ||
        (param->kind != ParamKind::Int && param->kind != ParamKind::Boolean && param->kind != ParamKind::Choice)) {
        return std::nullopt;
    }
    return param->ValueAt(time.value_or(host_.CurrentTime())).i;
}

std::optional<std::string> Instance::String(const std::string& name, std::optional<double> time) const {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr || param->kind != ParamKind::String) return std::nullopt;
    return param->ValueAt(time.value_or(host_.CurrentTime())).s;
}

std::string Instance::ParamText(const std::string& name) const {
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr) return std::string();
    return param->Text(param->ValueAt(host_.CurrentTime()));
}

// Times come in ascending order, as the map is sorted by time. An unknown parameter and one
// without keys both give an empty list.
std::vector<double> Instance::KeyTimes(const std::string& name) const {
    std::vector<double> times;
    ParamObject* param = effect_->FindParam(name);
    if (param == nullptr) return times;
    std::lock_guard<std::mutex> lock(param->mutex);
    for (const auto& entry : param->keys) times.push_back(entry.first);
    return times;
}

PropertySet* Instance::ParamProperties(const std::string& name) {
    ParamObject* param = effect_->FindParam(name);
    return param == nullptr ? nullptr : &param->props;
}

// Returns a copy made under the lock, so the caller can walk it while other threads add records.
std::vector<ParamWrite> Instance::ParamWrites() const {
    std::lock_guard<std::mutex> lock(effect_->state->recordMutex);
    return effect_->state->writes;
}

std::vector<EditBlock> Instance::EditBlocks() const {
    std::lock_guard<std::mutex> lock(effect_->state->recordMutex);
    return effect_->state->editBlocks;
}

void Instance::ClearRecords() {
    std::lock_guard<std::mutex> lock(effect_->state->recordMutex);
    effect_->state->writes.clear();
    // While an edit block is open the whole block list is kept, so that its entry is still there
    // when it closes; the writes are cleared either way.
    if (!effect_->state->blockOpen) effect_->state->editBlocks.clear();
}

}  // namespace velmora::host
