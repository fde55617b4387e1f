/*
 * Declares two parallel class families, one to describe parameters and one to use them, both
 * tagged with ParamTypeEnum and both wrapping an OFX property set. ParamSetDescriptor holds the
 * descriptors and ParamSet the live parameters, each in a map by name that keeps ownership while
 * callers get plain pointers. The parameter set handle of either container starts null and comes
 * from a derived class. Kinds with a value sit under ValueParamDescriptor and ValueParam; groups,
 * pages and push buttons derive straight from the base.
 */
#pragma once

// Parameters of the OFX support layer: the descriptors that describe-in-context declares and the
// instance-side parameters an effect fetches by name.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ofx/OfxSupportCore.h"

namespace OFX {

// The kind is passed to Define and Fetch separately from the C++ class, so the two have to agree:
// eIntParam goes with IntParamDescriptor and IntParam.
enum ParamTypeEnum {
    eDummyParam,
    eStringParam,
    eIntParam,
    eDoubleParam,
    eBooleanParam,
    eChoiceParam,
    eGroupParam,
    ePageParam,
    ePushButtonParam,
};

enum DoubleTypeEnum {
    eDoubleTypePlain,
    eDoubleTypeScale,
};

enum StringTypeEnum {
    eStringTypeSingleLine,
    eStringTypeMultiLine,
    eStringTypeFilePath,
    eStringTypeDirectoryPath,
    eStringTypeLabel,
};

// Direction of a key search: before, at or after the given time.
enum KeySearchEnum {
    eKeySearchBackwards = -1,
    eKeySearchNear = 0,
    eKeySearchForwards = 1,
};

const char* mapParamTypeEnumToString(ParamTypeEnum type);

// ---- Descriptors ------------------------------------------------------------------------------

class GroupParamDescriptor;

class ParamDescriptor {
public:
    ParamDescriptor(const std::string& name, ParamTypeEnum type, OfxPropertySetHandle props);
    // The descriptor map deletes every kind through a ParamDescriptor pointer, so this has to stay
    // virtual.
    virtual ~ParamDescriptor() = default;
    ParamDescriptor(const ParamDescriptor&) = delete;
    ParamDescriptor& operator=(const ParamDescriptor&) = delete;

    const std::string& getName() const noexcept { return name_; }
    ParamTypeEnum getType() const noexcept { return type_; }
    PropertySet& getPropertySet() noexcept { return props_; }

    void setLabel(const std::string& label);
    void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
    void setHint(const std::string& hint);
    void setScriptName(const std::string& scriptName);
    void setIsSecret(bool secret);
    void setEnabled(bool enabled);
    void setCanUndo(bool canUndo);
    void setParent(const GroupParamDescriptor& group);

protected:
    std::string name_;
    ParamTypeEnum type_;
    PropertySet props_;
};

class ValueParamDescriptor : public ParamDescriptor {
public:
    using ParamDescriptor::ParamDescriptor;
    void setAnimates(bool animates);
    // The spelling follows the OFX property name, kOfxParamPropPersistant.
    void setIsPersistant(bool persistent);
    void setEvaluateOnChange(bool evaluate);
};

class DoubleParamDescriptor : public ValueParamDescriptor {
public:
    using ValueParamDescriptor::ValueParamDescriptor;
    void setDefault(double value);
    void setRange(double min, double max);
    // In OFX the range limits the value itself, while the display range only sets the span of a
    // slider. With a range of 0 to 100 and a display range of 0 to 10, a value of 50 is still
    // legal.
    void setDisplayRange(double min, double max);
    void setIncrement(double increment);
    void setDigits(int digits);
    void setDoubleType(DoubleTypeEnum type);
};

class IntParamDescriptor : public ValueParamDescriptor {
public:
    using ValueParamDescriptor::ValueParamDescriptor;
    void setDefault(int value);
    void setRange(int min, int max);
    void setDisplayRange(int min, int max);
};

class BooleanParamDescriptor : public ValueParamDescriptor {
public:
    using ValueParamDescriptor::ValueParamDescriptor;
    void setDefault(bool value);
};

class ChoiceParamDescriptor : public ValueParamDescriptor {
public:
    using ValueParamDescriptor::ValueParamDescriptor;
    // The value is a zero-based option index in the order of the appendOption calls: after
    // appending A, B and C, 2 means C.
    void setDefault(int value);
    // Appends an option; an empty label leaves the option text as the host's only text for it.
    void appendOption(const std::string& option, const std::string& label = std::string());
    int getNOptions();
    void resetOptions();
};

class StringParamDescriptor : public ValueParamDescriptor {
public:
    using ValueParamDescriptor::ValueParamDescriptor;
    void setDefault(const std::string& value);
    void setStringType(StringTypeEnum type);
    void setFilePathExists(bool mustExist);
};

class PushButtonParamDescriptor : public ParamDescriptor {
public:
    using ParamDescriptor::ParamDescriptor;
};

class GroupParamDescriptor : public ParamDescriptor {
public:
    using ParamDescriptor::ParamDescriptor;
    void setOpen(bool open);
};

class PageParamDescriptor : public ParamDescriptor {
public:
    using ParamDescriptor::ParamDescriptor;
    // OFX lists a page's children by name, so the page does not own the child, which may be of any
    // kind.
    void addChild(const ParamDescriptor& child);
};

// The parameter declarations of one effect descriptor. Defining a name twice returns the first
// declaration when the kinds agree.
class ParamSetDescriptor {
public:
    ParamSetDescriptor() = default;
    virtual ~ParamSetDescriptor() = default;
    ParamSetDescriptor(const ParamSetDescriptor&) = delete;
    ParamSetDescriptor& operator=(const ParamSetDescriptor&) = delete;

    // The set keeps ownership of what the define methods return: callers must not delete it, and
    // the pointer dies with the set. Later definitions do not move it, because the map holds each
    // descriptor on the heap.
    DoubleParamDescriptor* defineDoubleParam(const std::string& name);
    IntParamDescriptor* defineIntParam(const std::string& name);
    BooleanParamDescriptor* defineBooleanParam(const std::string& name);
    ChoiceParamDescriptor* defineChoiceParam(const std::string& name);
    StringParamDescriptor* defineStringParam(const std::string& name);
    PushButtonParamDescriptor* definePushButtonParam(const std::string& name);
    GroupParamDescriptor* defineGroupParam(const std::string& name);
    PageParamDescriptor* definePageParam(const std::string& name);

protected:
    void setParamSetHandle(OfxParamSetHandle handle) noexcept { paramSet_ = handle; }

private:
    template <class T>
    T* Define(const std::string& name, ParamTypeEnum type);

    OfxParamSetHandle paramSet_ = nullptr;
    // One key space serves every kind, so a name cannot be both, say, a double and a group. The
    // entries are base pointers, so the stored kind has to be checked before one is handed out as
    // a T.
    std::map<std::string, std::unique_ptr<ParamDescriptor>> definitions_;
};

// ---- Instance-side parameters -----------------------------------------------------------------

class Param {
public:
    Param(const std::string& name, ParamTypeEnum type, OfxParamHandle handle);
    virtual ~Param() = default;
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    const std::string& getName() const noexcept { return name_; }
    ParamTypeEnum getType() const noexcept { return type_; }
    OfxParamHandle getHandle() const noexcept { return handle_; }
    PropertySet& getPropertySet() noexcept { return props_; }

    void setLabel(const std::string& label);
    void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
    void setHint(const std::string& hint);
    void setIsSecret(bool secret);
    void setEnabled(bool enabled);
    bool getIsSecret() const;
    bool getIsEnable() const;
    std::string getLabel() const;

protected:
    std::string name_;
    ParamTypeEnum type_;
    OfxParamHandle handle_;
    PropertySet props_;
};

// A parameter with a value that may be animated with keys.
class ValueParam : public Param {
public:
    using Param::Param;

    // The descriptor's setAnimates says whether keys are allowed; this says whether the parameter
    // is animated at present.
    bool getIsAnimating() const;
    bool getIsAutoKeying() const;
    bool getIsPersistant() const;
    bool getEvaluateOnChange() const;

    // The count is unsigned while key indices are int, since getKeyIndex needs -1. Convert before
    // comparing: against an unsigned 3, an index of -1 turns into a huge number and the test -1 <
    // 3 fails.
    unsigned int getNumKeys() const;
    // Keys count from zero, so with 3 keys the valid arguments are 0, 1 and 2. Deleting a key
    // shifts the later ones down, so an index kept from before a deletion may mean another key.
    double getKeyTime(int nthKey) const;
    // The index of the key at (eKeySearchNear), before or after the time; -1 when there is none.
    int getKeyIndex(double time, KeySearchEnum searchDirection) const;
    void deleteKeyAtTime(double time);
    void deleteAllKeys();
};

class DoubleParam : public ValueParam {
public:
    using ValueParam::ValueParam;
    // Without a time argument the result for an animated parameter depends on the host's current
    // time; code working on a particular frame should pass that frame to getValueAtTime.
    double getValue() const;
    // The assignment happens only after the other overload returns, so if that throws, the
    // caller's variable keeps its old value.
    void getValue(double& value) const { value = getValue(); }
    double getValueAtTime(double time) const;
    void getValueAtTime(double time, double& value) const { value = getValueAtTime(time); }
    void setValue(double value);
    void setValueAtTime(double time, double value);
    double getDefault() const;
    void getRange(double& min, double& max) const;
    void getDisplayRange(double& min, double& max) const;
    double getIncrement() const;
};

class IntParam : public ValueParam {
public:
    using ValueParam::ValueParam;
    int getValue() const;
    void getValue(int& value) const { value = getValue(); }
    int getValueAtTime(double time) const;
    void setValue(int value);
    void setValueAtTime(double time, int value);
    int getDefault() const;
    void getRange(int& min, int& max) const;
};

// The OFX suite passes a boolean's value as an int, so the address of a bool must never be handed
// to its value calls; bool exists only at this interface.
class BooleanParam : public ValueParam {
public:
    using ValueParam::ValueParam;
    bool getValue() const;
    void getValue(bool& value) const { value = getValue(); }
    bool getValueAtTime(double time) const;
    void setValue(bool value);
    void setValueAtTime(double time, bool value);
    bool getDefault() const;
};

class ChoiceParam : public ValueParam {
public:
    using ValueParam::ValueParam;
    int getValue() const;
    void getValue(int& value) const { value = getValue(); }
    int getValueAtTime(double time) const;
    void setValue(int value);
    void setValueAtTime(double time, int value);
    int getDefault() const;
    int getNOptions() const;
    std::string getOption(int index) const;
    void appendOption(const std::string& option, const std::string& label = std::string());
    // Choice values are indices and not texts, so an index a caller kept from before a reset may
    // name a different option, or none, once the list is refilled.
    void resetOptions();
};

class StringParam : public ValueParam {
public:
    using ValueParam::ValueParam;
    // Returns an own copy because OFX string values live in memory that the host owns and may
    // reuse.
    std::string getValue() const;
    void getValue(std::string& value) const { value = getValue(); }
    std::string getValueAtTime(double time) const;
    void setValue(const std::string& value);
    void setValueAtTime(double time, const std::string& value);
    std::string getDefault() const;
};

class PushButtonParam : public Param {
public:
    using Param::Param;
};

class GroupParam : public Param {
public:
    using Param::Param;
    bool getIsOpen() const;
};

class PageParam : public Param {
public:
    using Param::Param;
};

// The parameters of one effect instance, fetched by name once and kept for the instance's life.
class ParamSet {
public:
    ParamSet() = default;
    virtual ~ParamSet() = default;
    ParamSet(const ParamSet&) = delete;
    ParamSet& operator=(const ParamSet&) = delete;

    // This query and getParamType are const, and neither the map nor the mutex is mutable, so they
    // can neither add a cached parameter nor take the lock.
    bool paramExists(const std::string& name) const;
    ParamTypeEnum getParamType(const std::string& name) const;

    // The set owns the fetched parameter, so an effect may keep the pointer for as long as the set
    // lives but must not delete it.
    DoubleParam* fetchDoubleParam(const std::string& name);
    IntParam* fetchIntParam(const std::string& name);
    BooleanParam* fetchBooleanParam(const std::string& name);
    ChoiceParam* fetchChoiceParam(const std::string& name);
    StringParam* fetchStringParam(const std::string& name);
    PushButtonParam* fetchPushButtonParam(const std::string& name);
    GroupParam* fetchGroupParam(const std::string& name);
    PageParam* fetchPageParam(const std::string& name);

    // One host undo step for every parameter write until endEditBlock.
    void beginEditBlock(const std::string& name);
    // Nothing closes a block automatically: each beginEditBlock needs this call on every path out,
    // including one left by an exception.
    void endEditBlock();

protected:
    void setParamSetHandle(OfxParamSetHandle handle) noexcept { paramSet_ = handle; }
    OfxParamSetHandle paramSetHandle() const noexcept { return paramSet_; }

private:
    template <class T>
    T* Fetch(const std::string& name, ParamTypeEnum type);

    OfxParamSetHandle paramSet_ = nullptr;
    // A host may run an effect on several threads, and inserting into a std::map while another
    // thread uses it is a data race. ParamSetDescriptor has no such mutex, so its define calls
    // belong on one thread at a time.
    std::mutex fetchMutex_;
    std::map<std::string, std::unique_ptr<Param>> fetched_;
};

}  // namespace OFX
