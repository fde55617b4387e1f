#pragma once

// What the sources behind Host and Instance share: the names of the filter context's clips, which
// answers of the plug-in count as success, and the errors of refused requests.

#include <string>

#include "core/Status.h"
#include "host/HostInternal.h"
#include "host/ProjectFileInternal.h"

namespace velmora::host {

inline constexpr const char* kSourceClip = "Source";
inline constexpr const char* kOutputClip = "Output";

// An answer that lets the host go on: the action was done, or left to the host's default.
inline bool ActionSucceeded(OfxStatus status) { return status == kOfxStatOK || status == kOfxStatReplyDefault; }

// A request the host refuses: a bad argument, no plug-in to serve it, or a plug-in action that failed.
inline Status HostRequestError(std::string message) {
    return Status::Error(StatusCode::InvalidArgument, std::move(message));
}

// Success when the instance accepted the change of `name`; else the error naming it and the status.
Status AcceptedChange(const std::string& name, OfxStatus status);

// Gives a new instance's parameters the values and keys the project stored; a parameter the plug-in
// no longer declares keeps its default. A stored parameter of another type than the plug-in declares
// refuses the project, naming its line: dropped, its value would be lost when the project is saved.
Status ApplyProject(EffectObject& effect, const ProjectState& project);

}  // namespace velmora::host
