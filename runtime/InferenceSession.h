#pragma once

// Every ONNX model of the plug-in is opened here: a provider selection becomes session options,
// and the session is created on the process-wide environment under the calling thread's
// termination scope, so that a load can be cancelled and every failure comes back classified.
// Sessions are built only from verified bytes (install/ModelIntegrity.h), never by opening a path
// again: a file renamed over the path after its verification can therefore never be loaded.

#include <filesystem>
#include <memory>

#include <onnxruntime_cxx_api.h>

#include "core/Status.h"
#include "install/ModelIntegrity.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

// Configures options for selection: all graph optimisations, no per-session thread pools (every
// session shares the environment's global pools) and the selection's execution provider. On
// failure the options may be partly configured and must be discarded.
Status CreateSessionOptions(const ProviderSelection& selection, Ort::SessionOptions& options);

// Builds a session from the verified model bytes on the selection. On success session holds the
// new session (releasing any it held); on failure it is left empty, except when configuring the
// options fails, which leaves it untouched. Failure texts name the model by its file name.
Status CreateInferenceSession(const VerifiedModelBytes& model, const ProviderSelection& selection,
                              std::unique_ptr<Ort::Session>& session);

}  // namespace velmora::inference
