#include "host/internal/Host.h"

#include "host/HostInstanceInternal.h"
#include "host/HostInternal.h"

namespace velmora::host {

Status ApplyProject(EffectObject& effect, const ProjectState& project) {
    // A refusal leaves the instance half set; its creator throws it away.
    for (const ProjectParam& stored : project.params) {
        ParamObject* param = effect.FindParam(stored.name);
        if (param != nullptr && param->type != stored.type) {
            const std::string where = project.file.empty()
                                          ? "the project"
                                          : "project file " + project.file + ": line " + std::to_string(stored.line);
            return Status::Error(StatusCode::InvalidArgument, where + " gives " + stored.name + " the type " +
                                                                  stored.type + ", which the plug-in declares as " +
                                                                  param->type);
        }
        if (param == nullptr || !HasValue(param->kind)) {
            continue;  // a parameter the plug-in no longer declares
        }
        ParamValue value;
        if (!ParseValue(param->kind, stored.value, value)) {
            continue;
        }
        std::map<double, ParamValue> keys;
        bool keysValid = true;
        for (const auto& [time, text] : stored.keys) {
            ParamValue key;
            keysValid = keysValid && param->Animates() && ParseValue(param->kind, text, key);
            keys[time] = key;
        }
        std::lock_guard<std::mutex> lock(param->mutex);
        param->value = value;
        if (keysValid) param->keys = std::move(keys);
        param->props.SetInt(kOfxParamPropIsAnimating, param->keys.empty() ? 0 : 1);
    }
    return Status::Success();
}

ProjectState Instance::CaptureProject() const {
    ProjectState project;
    for (const auto& param : effect_->params) {
        if (!HasValue(param->kind) || param->props.GetInt(kOfxParamPropPersistant) == 0) continue;
        ProjectParam stored;
        stored.name = param->name;
        stored.type = param->type;
        std::lock_guard<std::mutex> lock(param->mutex);
        stored.value = param->Text(param->value);
        for (const auto& [time, value] : param->keys) {
            stored.keys.emplace_back(time, param->Text(value));
        }
        project.params.push_back(std::move(stored));
    }
    return project;
}

}  // namespace velmora::host
