#pragma once

// Binds the sessions of the runtime registry's states to the face detector and landmark refiner
// and to the face generation runtime, and the registry's release of resident sessions to the
// generated-detail sessions. The runtime management sits below both libraries and reaches them
// only through this binding.

namespace velmora::inference {

// Installs the binding for the process; calling it again installs the same binding. The renderer
// calls it when it is created and the rights prewarm before it asks for a load, so that no runtime
// state of the plug-in is created before it.
void BindFaceRuntimeSessions();

}  // namespace velmora::inference
