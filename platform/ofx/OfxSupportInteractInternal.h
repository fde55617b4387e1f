#pragma once

// Overlay interacts of the OFX support layer: the interact descriptor that an effect descriptor
// owns, the interact instance the host creates per viewer, its action arguments, and the main
// entry template that routes the host's interact actions to them.

#include <string>
#include <type_traits>

#include "platform/ofx/OfxSupportCore.h"

namespace OFX {

class ImageEffect;

struct DrawArgs {
    double time = 0.0;
    OfxPointD renderScale{1.0, 1.0};
    // Canonical coordinates per screen pixel.
    OfxPointD pixelScale{1.0, 1.0};
    OfxRGBColourD backgroundColour{0.0, 0.0, 0.0};
    OfxPointD viewportSize{0.0, 0.0};
};

struct PenArgs {
    double time = 0.0;
    OfxPointD renderScale{1.0, 1.0};
    OfxPointD pixelScale{1.0, 1.0};
    OfxPointD penPosition{0.0, 0.0};
    double penPressure = 0.0;
};

struct KeyArgs {
    double time = 0.0;
    OfxPointD renderScale{1.0, 1.0};
    int keySymbol = 0;
    std::string keyString;
};

struct FocusArgs {
    double time = 0.0;
    OfxPointD renderScale{1.0, 1.0};
    OfxPointD pixelScale{1.0, 1.0};
    OfxRGBColourD backgroundColour{0.0, 0.0, 0.0};
};

// One interact instance. The events return true when they consumed the event (draw: when
// something was drawn).
class Interact {
public:
    explicit Interact(OfxInteractHandle handle);
    virtual ~Interact();
    Interact(const Interact&) = delete;
    Interact& operator=(const Interact&) = delete;

    OfxInteractHandle getHandle() const noexcept { return handle_; }
    PropertySet& getPropertySet() noexcept { return props_; }
    // The effect instance the host bound the interact to; null when the host named none.
    ImageEffect* getEffect() const noexcept { return effect_; }
    void requestRedraw() const;

    virtual bool draw(const DrawArgs&) { return false; }
    virtual bool penMotion(const PenArgs&) { return false; }
    virtual bool penDown(const PenArgs&) { return false; }
    virtual bool penUp(const PenArgs&) { return false; }
    virtual bool keyDown(const KeyArgs&) { return false; }
    virtual bool keyUp(const KeyArgs&) { return false; }
    virtual bool keyRepeat(const KeyArgs&) { return false; }
    virtual void gainFocus(const FocusArgs&) {}
    virtual void loseFocus(const FocusArgs&) {}

protected:
    OfxInteractHandle handle_;
    PropertySet props_;
    ImageEffect* effect_ = nullptr;
};

// An interact drawn over the effect's output in the host's viewer; it registers with its effect so
// that ImageEffect::redrawOverlays reaches it.
class OverlayInteract : public Interact {
public:
    explicit OverlayInteract(OfxInteractHandle handle);
    ~OverlayInteract() override;
};

class InteractDescriptor {
public:
    InteractDescriptor() = default;
    virtual ~InteractDescriptor() = default;
    InteractDescriptor(const InteractDescriptor&) = delete;
    InteractDescriptor& operator=(const InteractDescriptor&) = delete;

    virtual OfxPluginEntryPoint* getMainEntry() = 0;
    virtual void describe() {}
    // A new interact for the handle, bound to the effect (which may be null).
    virtual Interact* createInstance(OfxInteractHandle handle, ImageEffect* effect) = 0;
};

class EffectOverlayDescriptor : public InteractDescriptor {};

namespace Private {
// The dispatcher of interact actions for one descriptor.
OfxStatus interactMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                            OfxPropertySetHandle outArgs, InteractDescriptor& descriptor);
}  // namespace Private

// The interact main entry of one descriptor class: the static descriptor is built on first use.
template <class DESCRIPTOR>
class InteractMainEntry {
public:
    static OfxStatus overlayInteractMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                                              OfxPropertySetHandle outArgs) {
        static DESCRIPTOR descriptor;
        return Private::interactMainEntry(action, handle, inArgs, outArgs, descriptor);
    }

protected:
    ~InteractMainEntry() = default;
};

template <class DESCRIPTOR, class INSTANCE>
class DefaultEffectOverlayDescriptor : public EffectOverlayDescriptor, public InteractMainEntry<DESCRIPTOR> {
public:
    OfxPluginEntryPoint* getMainEntry() override { return &InteractMainEntry<DESCRIPTOR>::overlayInteractMainEntry; }
    Interact* createInstance(OfxInteractHandle handle, ImageEffect* effect) override {
        if constexpr (std::is_constructible_v<INSTANCE, OfxInteractHandle, ImageEffect*>) {
            return new INSTANCE(handle, effect);
        } else if constexpr (std::is_constructible_v<INSTANCE, OfxInteractHandle>) {
            (void)effect;
            return new INSTANCE(handle);
        } else {
            (void)handle;
            (void)effect;
            return nullptr;
        }
    }
};

}  // namespace OFX
