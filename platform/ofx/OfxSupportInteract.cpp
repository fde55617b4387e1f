/*
 * Connects the host's interact actions to Interact objects. The dispatcher matches each action by
 * name, then describes the descriptor, creates an instance, or finds the existing one and calls
 * its handler with arguments read from the host's property set. The link between a host handle and
 * its object is the instance data property, written on creation and cleared on destruction, so
 * events only reach an object between those two actions. Overlays also register with their effect,
 * which lets the effect ask all of them to redraw.
 */
#include "platform/ofx/OfxSupportInteractInternal.h"

#include <new>

#include "platform/ofx/OfxSupportEffectInternal.h"
#include "platform/ofx/OfxSupportPrivateInternal.h"

namespace OFX {

namespace {

// Checks the suite pointer before use and turns a failing host status into an exception, so
// callers never continue with an unchecked handle.
OfxPropertySetHandle InteractProperties(OfxInteractHandle handle) {
    if (Private::gInteractSuite == nullptr) {
        throw Exception::Suite(kOfxStatErrMissingHostFeature, "the host's interact suite is not available");
    }
    OfxPropertySetHandle props = nullptr;
    throwSuiteStatusException(Private::gInteractSuite->interactGetPropertySet(handle, &props));
    return props;
}

// The effect instance an interact was created for, found through the effect's instance data.
ImageEffect* EffectOfInteract(const PropertySet& props) {
    auto* effectHandle = static_cast<OfxImageEffectHandle>(props.propGetPointer(kOfxPropEffectInstance, 0, false));
    // An interact without an effect is a normal case: null is passed on, and the code using
    // effect_ has to test for it.
    if (effectHandle == nullptr) {
        return nullptr;
    }
    return Private::RetrieveImageEffect(effectHandle);
}

// A point needs two values, so a property with fewer than two keeps the fallback whole instead of
// mixing one host value with one default. A null property set, as when an action comes without
// arguments, also gives the fallback.
OfxPointD ReadPoint(const PropertySet& props, const char* property, OfxPointD fallback) {
    if (props.propSetHandle() == nullptr) {
        return fallback;
    }
    const int dimension = props.propGetDimension(property, false);
    if (dimension < 2) {
        return fallback;
    }
    return OfxPointD{props.propGetDouble(property, 0, false), props.propGetDouble(property, 1, false)};
}

double ReadTime(const PropertySet& props) {
    return props.propSetHandle() == nullptr ? 0.0 : props.propGetDouble(kOfxPropTime, 0, false);
}

Interact* RetrieveInteract(OfxInteractHandle handle) {
    PropertySet props(InteractProperties(handle));
    return static_cast<Interact*>(props.propGetPointer(kOfxPropInstanceData, 0, false));
}

}  // namespace

Interact::Interact(OfxInteractHandle handle) : handle_(handle) {
    // The handle must be set first, because the effect lookup on the next line reads through
    // props_.
    props_.propSetHandle(InteractProperties(handle));
    effect_ = EffectOfInteract(props_);
}

Interact::~Interact() = default;

void Interact::requestRedraw() const {
    if (Private::gInteractSuite == nullptr) {
        throw Exception::Suite(kOfxStatErrMissingHostFeature, "the host's interact suite is not available");
    }
    throwSuiteStatusException(Private::gInteractSuite->interactRedraw(handle_));
}

OverlayInteract::OverlayInteract(OfxInteractHandle handle) : Interact(handle) {
    // Registration stores this object's address in the effect, so the destructor has to take it
    // out again under the same null test.
    if (effect_ != nullptr) {
        effect_->addOverlayInteract(this);
    }
}

OverlayInteract::~OverlayInteract() {
    if (effect_ != nullptr) {
        effect_->removeOverlayInteract(this);
    }
}

// The effect keeps the list of its overlays; asking them to redraw is the interacts' part.
void ImageEffect::redrawOverlays() {
    std::vector<OverlayInteract*> overlays;
    {
        // The lock covers only the copy. The host is called with stateMutex_ released, so a redraw
        // that leads back into this effect does not meet a mutex this thread already holds.
        std::lock_guard<std::mutex> lock(stateMutex_);
        overlays = overlays_;
    }
    for (OverlayInteract* overlay : overlays) {
        overlay->requestRedraw();
    }
}

namespace Private {

OfxStatus interactMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                            OfxPropertySetHandle /*outArgs*/, InteractDescriptor& descriptor) {
    if (action == nullptr) {
        return kOfxStatReplyDefault;
    }
    // A std::string makes the comparisons below compare text; two char pointers would compare
    // addresses.
    const std::string name(action);
    auto* interactHandle = static_cast<OfxInteractHandle>(const_cast<void*>(handle));
    return GuardAction([&]() -> OfxStatus {
        PropertySet in(inArgs);
        if (name == kOfxActionDescribe) {
            descriptor.describe();
            return kOfxStatOK;
        }
        // Describe and create come before the instance lookup because neither has an instance yet.
        // Every later action, even an unknown one, gets kOfxStatErrBadHandle when no instance is
        // stored.
        if (name == kOfxActionCreateInstance) {
            PropertySet props(InteractProperties(interactHandle));
            Interact* interact = descriptor.createInstance(interactHandle, EffectOfInteract(props));
            if (interact == nullptr) {
                return kOfxStatFailed;
            }
            // From here the host's property holds the only pointer this dispatcher keeps to the
            // new object; the destroy action gets it back from there and deletes it.
            props.propSetPointer(kOfxPropInstanceData, interact);
            return kOfxStatOK;
        }
        Interact* interact = RetrieveInteract(interactHandle);
        if (interact == nullptr) {
            return kOfxStatErrBadHandle;
        }
        if (name == kOfxActionDestroyInstance) {
            // Cleared before the delete, so the property no longer points at the object while its
            // destructor runs.
            PropertySet(InteractProperties(interactHandle)).propSetPointer(kOfxPropInstanceData, nullptr, 0, false);
            delete interact;
            return kOfxStatOK;
        }
        if (name == kOfxInteractActionDraw) {
            DrawArgs args;
            args.time = ReadTime(in);
            args.renderScale = ReadPoint(in, kOfxImageEffectPropRenderScale, args.renderScale);
            // The pixel scale has three sources in order: the action's arguments, the interact's
            // own properties, then the default. With none in the arguments and (0.5, 0.5) on the
            // interact, the handler sees (0.5, 0.5); with neither, (1, 1).
            args.pixelScale =
                ReadPoint(in, kOfxInteractPropPixelScale,
                          ReadPoint(interact->getPropertySet(), kOfxInteractPropPixelScale, args.pixelScale));
            args.viewportSize = ReadPoint(in, kOfxInteractPropViewportSize, args.viewportSize);
            // All three components must be present, otherwise the colour stays at its default of
            // black.
            if (inArgs != nullptr && in.propGetDimension(kOfxInteractPropBackgroundColour, false) >= 3) {
                args.backgroundColour = OfxRGBColourD{in.propGetDouble(kOfxInteractPropBackgroundColour, 0),
                                                      in.propGetDouble(kOfxInteractPropBackgroundColour, 1),
                                                      in.propGetDouble(kOfxInteractPropBackgroundColour, 2)};
            }
            // False is not an error: it reports that the handler did nothing with the action. Pen
            // and key events answer the same way.
            return interact->draw(args) ? kOfxStatOK : kOfxStatReplyDefault;
        }
        if (name == kOfxInteractActionPenMotion || name == kOfxInteractActionPenDown ||
            name == kOfxInteractActionPenUp) {
            PenArgs args;
            args.time = ReadTime(in);
            args.renderScale = ReadPoint(in, kOfxImageEffectPropRenderScale, args.renderScale);
            args.pixelScale = ReadPoint(in, kOfxInteractPropPixelScale, args.pixelScale);
            args.penPosition = ReadPoint(in, kOfxInteractPropPenPosition, args.penPosition);
            args.penPressure = inArgs == nullptr ? 0.0 : in.propGetDouble(kOfxInteractPropPenPressure, 0, false);
            bool consumed = false;
            if (name == kOfxInteractActionPenMotion)
                consumed = interact->penMotion(args);
            else if (name == kOfxInteractActionPenDown)
                consumed = interact->penDown(args);
            else
                consumed = interact->penUp(args);
            return consumed ? kOfxStatOK : kOfxStatReplyDefault;
        }
        if (name == kOfxInteractActionKeyDown || name == kOfxInteractActionKeyUp ||
            name == kOfxInteractActionKeyRepeat) {
            KeyArgs args;
            args.time = ReadTime(in);
            args.renderScale = ReadPoint(in, kOfxImageEffectPropRenderScale, args.renderScale);
            if (inArgs != nullptr) {
                args.keySymbol = in.propGetInt(kOfxPropKeySym, 0, false);
                args.keyString = in.propGetString(kOfxPropKeyString, 0, false);
            }
            bool consumed = false;
            if (name == kOfxInteractActionKeyDown)
                consumed = interact->keyDown(args);
            else if (name == kOfxInteractActionKeyUp)
                consumed = interact->keyUp(args);
            else
                consumed = interact->keyRepeat(args);
            return consumed ? kOfxStatOK : kOfxStatReplyDefault;
        }
        // The focus handlers return nothing, so the reply is kOfxStatOK whether or not a subclass
        // overrides them.
        if (name == kOfxInteractActionGainFocus || name == kOfxInteractActionLoseFocus) {
            FocusArgs args;
            args.time = ReadTime(in);
            args.renderScale = ReadPoint(in, kOfxImageEffectPropRenderScale, args.renderScale);
            args.pixelScale = ReadPoint(in, kOfxInteractPropPixelScale, args.pixelScale);
            if (name == kOfxInteractActionGainFocus)
                interact->gainFocus(args);
            else
                interact->loseFocus(args);
            return kOfxStatOK;
        }
        return kOfxStatReplyDefault;
    });
}

}  // namespace Private

}  // namespace OFX
