#pragma once

// How the render action puts the worker's notices and the render's outcome in front of the user.
// The worker queues notices on the render exchange; the host thread takes them and turns each into
// a host call: a persistent message, a warning, a clear, or a progress bar. Messages that must wait
// for the render's outcome are kept and posted when the job has ended, with the failure status.
//
// Every function here runs on the host thread of the render action. The direct message suite is
// passed in (the render action passes DirectMessageSuite()) so that hosts whose support-library
// message path refuses a call can still be reached.

#include <string>
#include <vector>

#include "core/Status.h"
#include "platform/ofx/OfxSupport.h"
#include "render/RenderExchange.h"

namespace velmora {

// Sets the effect's persistent message. When the support library refuses with its suite exception
// and the direct suite has a set-persistent-message function, the message goes there instead (its
// answer is ignored). Any other exception reaches the caller.
void PostPersistentMessage(OFX::ImageEffect& effect, const OfxMessageSuiteV2* directSuite,
                           OFX::Message::MessageTypeEnum type, const std::string& id, const std::string& text);

// Clears the effect's persistent message, through the direct suite when the support library
// refuses with its suite exception.
void ClearRenderPersistentMessage(OFX::ImageEffect& effect, const OfxMessageSuiteV2* directSuite);

// Projects the notices in order. Kind 0 is appended to `deferred`; a progress update that the user
// answers with "stop" cancels the exchange. A notice the host does not accept writes "host did not
// accept a render status projection" and the next notice is projected. Never throws.
void ProjectRenderNotices(OFX::ImageEffect& effect, const OfxMessageSuiteV2* directSuite,
                          native::RenderExchange& exchange, std::vector<native::RenderNotice> notices,
                          std::vector<native::RenderNotice>& deferred) noexcept;

// The OFX status of a failed render: out of memory (8) for GPU or host memory exhaustion, except
// on Nuke, and failed (1) for everything else.
OfxStatus RenderFailureOfxStatus(StatusCode code, bool hostIsNuke) noexcept;

// The end of a render, once its job has completed. An aborted render posts nothing and succeeds.
// Otherwise the deferred messages are posted in order, as warnings after a success and as errors
// after a failure (a refused post writes "host did not accept a render status projection" and the
// next is posted). Returns kOfxStatOK for a success or an abort, else the failure's OFX status.
OfxStatus ConcludeRender(OFX::ImageEffect& effect, const OfxMessageSuiteV2* directSuite, const Status& status,
                         bool aborted, const std::vector<native::RenderNotice>& deferred, bool hostIsNuke) noexcept;

}  // namespace velmora
