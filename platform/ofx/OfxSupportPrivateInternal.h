#pragma once

// Internal pieces of the OFX support layer shared by its dispatchers. Not for plug-in code.

#include <new>
#include <stdexcept>

#include "platform/ofx/OfxSupportEffectInternal.h"

namespace OFX::Private {

// Runs one action body and turns what it throws into the status the host receives: a suite
// failure keeps its status, a missing host feature is kOfxStatErrMissingHostFeature, an allocation
// failure kOfxStatErrMemory, anything else kOfxStatFailed.
template <class Body>
OfxStatus GuardAction(Body&& body) noexcept {
    try {
        return body();
    } catch (const Exception::Suite& error) {
        return error.status() == kOfxStatOK ? kOfxStatFailed : error.status();
    } catch (const Exception::HostInadequate&) {
        return kOfxStatErrMissingHostFeature;
    } catch (const std::bad_alloc&) {
        return kOfxStatErrMemory;
    } catch (...) {
        return kOfxStatFailed;
    }
}

// The instance object stored in the effect's instance data; null when there is none.
ImageEffect* RetrieveImageEffect(OfxImageEffectHandle handle);

// Makes the factories known to the dispatcher; the exported entry points call it once.
void RegisterFactories(const PluginFactoryArray& factories);

}  // namespace OFX::Private
