/*
 * Wraps the host's parameter suite in typed C++ objects, one family for describing parameters and
 * one for using them on an instance. Labels, limits, defaults and flags are read and written
 * through each object's property set, while values, keys and edit blocks go through suite calls on
 * the parameter or set handle. ParamSetDescriptor and ParamSet each keep a map from name to an
 * owned object, so asking twice for one name gives the same pointer. Failing suite statuses mostly
 * become exceptions; paramExists and getKeyIndex turn some of them into ordinary results.
 */
#include "platform/ofx/OfxSupportParamsInternal.h"

namespace OFX {

namespace {

// Every suite call in this file goes through here, so a host without the suite gives an exception
// rather than a null dereference, and callers need no test of their own.
OfxParameterSuiteV1& ParamSuite() {
    if (Private::gParamSuite == nullptr) {
        throw Exception::Suite(kOfxStatErrMissingHostFeature, "the host's parameter suite is not available");
    }
    return *Private::gParamSuite;
}

// Kinds this layer has no class for become eDummyParam. No fetch method asks for that kind, so
// fetching such a parameter ends in a TypeRequest exception, while getParamType simply returns
// eDummyParam.
ParamTypeEnum ParamTypeFromString(const std::string& text) {
    if (text == kOfxParamTypeString) return eStringParam;
    if (text == kOfxParamTypeInteger) return eIntParam;
    if (text == kOfxParamTypeDouble) return eDoubleParam;
    if (text == kOfxParamTypeBoolean) return eBooleanParam;
    if (text == kOfxParamTypeChoice) return eChoiceParam;
    if (text == kOfxParamTypeGroup) return eGroupParam;
    if (text == kOfxParamTypePage) return ePageParam;
    if (text == kOfxParamTypePushButton) return ePushButtonParam;
    return eDummyParam;
}

// Only the scale type has its own name here; every other enumerator is sent to the host as plain.
const char* DoubleTypeName(DoubleTypeEnum type) {
    return type == eDoubleTypeScale ? kOfxParamDoubleTypeScale : kOfxParamDoubleTypePlain;
}

const char* StringModeName(StringTypeEnum type) {
    switch (type) {
        case eStringTypeMultiLine: return kOfxParamStringIsMultiLine;
        case eStringTypeFilePath: return kOfxParamStringIsFilePath;
        case eStringTypeDirectoryPath: return kOfxParamStringIsDirectoryPath;
        case eStringTypeLabel: return kOfxParamStringIsLabel;
        // Single line leaves the switch and shares the final return, which also catches a value
        // outside the enumerators.
        case eStringTypeSingleLine: break;
    }
    return kOfxParamStringIsSingleLine;
}

}  // namespace

// The reverse of ParamTypeFromString for the eight real kinds. A new kind has to be added to both,
// or Define and Fetch will disagree about it.
const char* mapParamTypeEnumToString(ParamTypeEnum type) {
    switch (type) {
        case eStringParam: return kOfxParamTypeString;
        case eIntParam: return kOfxParamTypeInteger;
        case eDoubleParam: return kOfxParamTypeDouble;
        case eBooleanParam: return kOfxParamTypeBoolean;
        case eChoiceParam: return kOfxParamTypeChoice;
        case eGroupParam: return kOfxParamTypeGroup;
        case ePageParam: return kOfxParamTypePage;
        case ePushButtonParam: return kOfxParamTypePushButton;
        case eDummyParam: break;
    }
    return "";
}

// ---- Descriptors ------------------------------------------------------------------------------

ParamDescriptor::ParamDescriptor(const std::string& name, ParamTypeEnum type, OfxPropertySetHandle props)
    : name_(name), type_(type), props_(props) {}

void ParamDescriptor::setLabel(const std::string& label) { props_.propSetString(kOfxPropLabel, label); }

void ParamDescriptor::setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel) {
    props_.propSetString(kOfxPropLabel, label);
    props_.propSetString(kOfxPropShortLabel, shortLabel);
    props_.propSetString(kOfxPropLongLabel, longLabel);
}

void ParamDescriptor::setHint(const std::string& hint) { props_.propSetString(kOfxParamPropHint, hint); }

void ParamDescriptor::setScriptName(const std::string& scriptName) {
    props_.propSetString(kOfxParamPropScriptName, scriptName);
}

// The property suite has no boolean type, so flags here are stored as the integers 0 and 1, and
// the getters treat any nonzero value as true.
void ParamDescriptor::setIsSecret(bool secret) { props_.propSetInt(kOfxParamPropSecret, secret ? 1 : 0); }

void ParamDescriptor::setEnabled(bool enabled) { props_.propSetInt(kOfxParamPropEnabled, enabled ? 1 : 0); }

void ParamDescriptor::setCanUndo(bool canUndo) { props_.propSetInt(kOfxParamPropCanUndo, canUndo ? 1 : 0); }

// The link is made by the group's name alone; no pointer to the group descriptor is kept.
void ParamDescriptor::setParent(const GroupParamDescriptor& group) {
    props_.propSetString(kOfxParamPropParent, group.getName());
}

void ValueParamDescriptor::setAnimates(bool animates) { props_.propSetInt(kOfxParamPropAnimates, animates ? 1 : 0); }

void ValueParamDescriptor::setIsPersistant(bool persistent) {
    props_.propSetInt(kOfxParamPropPersistant, persistent ? 1 : 0);
}

void ValueParamDescriptor::setEvaluateOnChange(bool evaluate) {
    props_.propSetInt(kOfxParamPropEvaluateOnChange, evaluate ? 1 : 0);
}

void DoubleParamDescriptor::setDefault(double value) { props_.propSetDouble(kOfxParamPropDefault, value); }

// These are the limits of the value itself. The display range below is a separate pair of
// properties for the user interface, and setting one pair does not adjust the other. Neither
// method checks that min is at most max.
void DoubleParamDescriptor::setRange(double min, double max) {
    props_.propSetDouble(kOfxParamPropMin, min);
    props_.propSetDouble(kOfxParamPropMax, max);
}

void DoubleParamDescriptor::setDisplayRange(double min, double max) {
    props_.propSetDouble(kOfxParamPropDisplayMin, min);
    props_.propSetDouble(kOfxParamPropDisplayMax, max);
}

void DoubleParamDescriptor::setIncrement(double increment) { props_.propSetDouble(kOfxParamPropIncrement, increment); }

void DoubleParamDescriptor::setDigits(int digits) { props_.propSetInt(kOfxParamPropDigits, digits); }

void DoubleParamDescriptor::setDoubleType(DoubleTypeEnum type) {
    props_.propSetString(kOfxParamPropDoubleType, DoubleTypeName(type));
}

void IntParamDescriptor::setDefault(int value) { props_.propSetInt(kOfxParamPropDefault, value); }

void IntParamDescriptor::setRange(int min, int max) {
    props_.propSetInt(kOfxParamPropMin, min);
    props_.propSetInt(kOfxParamPropMax, max);
}

void IntParamDescriptor::setDisplayRange(int min, int max) {
    props_.propSetInt(kOfxParamPropDisplayMin, min);
    props_.propSetInt(kOfxParamPropDisplayMax, max);
}

void BooleanParamDescriptor::setDefault(bool value) { props_.propSetInt(kOfxParamPropDefault, value ? 1 : 0); }

// The value is the zero-based position of an option, in the order of the appendOption calls, so
// inserting an option earlier in the list changes what an existing default means.
void ChoiceParamDescriptor::setDefault(int value) { props_.propSetInt(kOfxParamPropDefault, value); }

void ChoiceParamDescriptor::appendOption(const std::string& option, const std::string& label) {
    (void)label;  // option labels are not used by this layer's hosts; the option text is shown
    // The current size is also the next free index: with options at 0 and 1 the count is 2, and
    // the new text is written at 2 without touching the others.
    const int count = props_.propGetDimension(kOfxParamPropChoiceOption);
    props_.propSetString(kOfxParamPropChoiceOption, option, count);
}

int ChoiceParamDescriptor::getNOptions() { return props_.propGetDimension(kOfxParamPropChoiceOption); }

void ChoiceParamDescriptor::resetOptions() { props_.propReset(kOfxParamPropChoiceOption); }

void StringParamDescriptor::setDefault(const std::string& value) { props_.propSetString(kOfxParamPropDefault, value); }

void StringParamDescriptor::setStringType(StringTypeEnum type) {
    props_.propSetString(kOfxParamPropStringMode, StringModeName(type));
}

void StringParamDescriptor::setFilePathExists(bool mustExist) {
    props_.propSetInt(kOfxParamPropStringFilePathExists, mustExist ? 1 : 0);
}

void GroupParamDescriptor::setOpen(bool open) { props_.propSetInt(kOfxParamPropGroupOpen, open ? 1 : 0); }

void PageParamDescriptor::addChild(const ParamDescriptor& child) {
    // Children are appended like choice options, by writing at the index equal to the current
    // count. The page holds names, so the order of the calls is the order of the entries. A child
    // added twice is listed twice.
    const int count = props_.propGetDimension(kOfxParamPropPageChild);
    props_.propSetString(kOfxParamPropPageChild, child.getName(), count);
}

// Returns the descriptor already made for this name, or defines the parameter with the host and
// keeps a new one. Defining "gain" twice as a double yields one descriptor and one host call;
// defining it then as an integer throws. The caller gets a plain pointer that stays owned by
// definitions_, so it must not be deleted and is valid only as long as that entry.
template <class T>
T* ParamSetDescriptor::Define(const std::string& name, ParamTypeEnum type) {
    auto existing = definitions_.find(name);
    if (existing != definitions_.end()) {
        if (existing->second->getType() != type) {
            throw Exception::TypeRequest("parameter " + name + " was already defined as another kind");
        }
        // The cast is unchecked and relies on the stored type matching T, which the test above
        // establishes as long as each define method pairs its class with the right enumerator.
        return static_cast<T*>(existing->second.get());
    }
    OfxPropertySetHandle props = nullptr;
    // The host is asked first, and a failing status throws before anything is stored, so a refused
    // parameter leaves no entry behind.
    throwSuiteStatusException(
        ParamSuite().paramDefine(paramSet_, mapParamTypeEnumToString(type), name.c_str(), &props));
    auto descriptor = std::make_unique<T>(name, type, props);
    // Taken before the move, since the unique_ptr is empty afterwards.
    T* result = descriptor.get();
    definitions_.emplace(name, std::move(descriptor));
    return result;
}

// The class and the enumerator must name the same kind in this and the following define methods:
// the compiler does not check the pair, and the cast in Define depends on it.
DoubleParamDescriptor* ParamSetDescriptor::defineDoubleParam(const std::string& name) {
    return Define<DoubleParamDescriptor>(name, eDoubleParam);
}
IntParamDescriptor* ParamSetDescriptor::defineIntParam(const std::string& name) {
    return Define<IntParamDescriptor>(name, eIntParam);
}
BooleanParamDescriptor* ParamSetDescriptor::defineBooleanParam(const std::string& name) {
    return Define<BooleanParamDescriptor>(name, eBooleanParam);
}
ChoiceParamDescriptor* ParamSetDescriptor::defineChoiceParam(const std::string& name) {
    return Define<ChoiceParamDescriptor>(name, eChoiceParam);
}
StringParamDescriptor* ParamSetDescriptor::defineStringParam(const std::string& name) {
    return Define<StringParamDescriptor>(name, eStringParam);
}
PushButtonParamDescriptor* ParamSetDescriptor::definePushButtonParam(const std::string& name) {
    return Define<PushButtonParamDescriptor>(name, ePushButtonParam);
}
GroupParamDescriptor* ParamSetDescriptor::defineGroupParam(const std::string& name) {
    return Define<GroupParamDescriptor>(name, eGroupParam);
}
PageParamDescriptor* ParamSetDescriptor::definePageParam(const std::string& name) {
    return Define<PageParamDescriptor>(name, ePageParam);
}

// ---- Instance-side parameters -----------------------------------------------------------------

Param::Param(const std::string& name, ParamTypeEnum type, OfxParamHandle handle)
    : name_(name), type_(type), handle_(handle) {
    OfxPropertySetHandle props = nullptr;
    // The property set comes from the parameter handle. If the host refuses it the constructor
    // throws, and Fetch then caches nothing.
    throwSuiteStatusException(ParamSuite().paramGetPropertySet(handle, &props));
    props_.propSetHandle(props);
}

void Param::setLabel(const std::string& label) { props_.propSetString(kOfxPropLabel, label); }

void Param::setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel) {
    props_.propSetString(kOfxPropLabel, label);
    props_.propSetString(kOfxPropShortLabel, shortLabel);
    props_.propSetString(kOfxPropLongLabel, longLabel);
}

void Param::setHint(const std::string& hint) { props_.propSetString(kOfxParamPropHint, hint); }

void Param::setIsSecret(bool secret) { props_.propSetInt(kOfxParamPropSecret, secret ? 1 : 0); }

void Param::setEnabled(bool enabled) { props_.propSetInt(kOfxParamPropEnabled, enabled ? 1 : 0); }

bool Param::getIsSecret() const { return props_.propGetInt(kOfxParamPropSecret) != 0; }

bool Param::getIsEnable() const { return props_.propGetInt(kOfxParamPropEnabled) != 0; }

std::string Param::getLabel() const { return props_.propGetString(kOfxPropLabel); }

// Animation and auto-key state are read from the host's properties on each call and not cached, so
// the answer can change between two calls.
bool ValueParam::getIsAnimating() const { return props_.propGetInt(kOfxParamPropIsAnimating) != 0; }

bool ValueParam::getIsAutoKeying() const { return props_.propGetInt(kOfxParamPropIsAutoKeying) != 0; }

bool ValueParam::getIsPersistant() const { return props_.propGetInt(kOfxParamPropPersistant) != 0; }

bool ValueParam::getEvaluateOnChange() const { return props_.propGetInt(kOfxParamPropEvaluateOnChange) != 0; }

unsigned int ValueParam::getNumKeys() const {
    unsigned int count = 0;
    throwSuiteStatusException(ParamSuite().paramGetNumKeys(handle_, &count));
    return count;
}

double ValueParam::getKeyTime(int nthKey) const {
    // Tested before the cast, because a negative index would wrap to a huge unsigned one: with a
    // 32-bit unsigned int, -1 would become 4294967295.
    if (nthKey < 0) {
        throw Exception::Suite(kOfxStatErrBadIndex, "negative key index for " + name_);
    }
    OfxTime time = 0.0;
    throwSuiteStatusException(ParamSuite().paramGetKeyTime(handle_, static_cast<unsigned int>(nthKey), &time));
    return time;
}

// Gives -1 when the host answers kOfxStatFailed, which here means that no key was found; other
// error statuses still throw. Callers must test for -1 before handing the result to getKeyTime,
// which rejects negative indices.
int ValueParam::getKeyIndex(double time, KeySearchEnum searchDirection) const {
    int index = -1;
    // The enumerator's number is passed on as the search direction, so the values of KeySearchEnum
    // are part of the contract with the host and cannot be renumbered freely.
    const OfxStatus status = ParamSuite().paramGetKeyIndex(handle_, time, static_cast<int>(searchDirection), &index);
    if (status == kOfxStatFailed) {
        return -1;  // no key in that direction
    }
    throwSuiteStatusException(status);
    return index;
}

void ValueParam::deleteKeyAtTime(double time) { throwSuiteStatusException(ParamSuite().paramDeleteKey(handle_, time)); }

void ValueParam::deleteAllKeys() { throwSuiteStatusException(ParamSuite().paramDeleteAllKeys(handle_)); }

double DoubleParam::getValue() const {
    double value = 0.0;
    // The suite's value functions take variable arguments, so the compiler neither checks nor
    // converts the pointer. It must point to the type that the parameter kind uses: double here,
    // int for integers, booleans and choices, and char* for strings.
    throwSuiteStatusException(ParamSuite().paramGetValue(handle_, &value));
    return value;
}

double DoubleParam::getValueAtTime(double time) const {
    double value = 0.0;
    throwSuiteStatusException(ParamSuite().paramGetValueAtTime(handle_, time, &value));
    return value;
}

// The value also travels as a variable argument and must already be a double. An int passed here
// would not be converted, and the host would misread it.
void DoubleParam::setValue(double value) { throwSuiteStatusException(ParamSuite().paramSetValue(handle_, value)); }

void DoubleParam::setValueAtTime(double time, double value) {
    throwSuiteStatusException(ParamSuite().paramSetValueAtTime(handle_, time, value));
}

// The default is a property rather than a suite value, so reading it does not depend on time or
// keys.
double DoubleParam::getDefault() const { return props_.propGetDouble(kOfxParamPropDefault); }

void DoubleParam::getRange(double& min, double& max) const {
    min = props_.propGetDouble(kOfxParamPropMin);
    max = props_.propGetDouble(kOfxParamPropMax);
}

void DoubleParam::getDisplayRange(double& min, double& max) const {
    min = props_.propGetDouble(kOfxParamPropDisplayMin);
    max = props_.propGetDouble(kOfxParamPropDisplayMax);
}

double DoubleParam::getIncrement() const { return props_.propGetDouble(kOfxParamPropIncrement); }

int IntParam::getValue() const {
    int value = 0;
    throwSuiteStatusException(ParamSuite().paramGetValue(handle_, &value));
    return value;
}

int IntParam::getValueAtTime(double time) const {
    int value = 0;
    throwSuiteStatusException(ParamSuite().paramGetValueAtTime(handle_, time, &value));
    return value;
}

void IntParam::setValue(int value) { throwSuiteStatusException(ParamSuite().paramSetValue(handle_, value)); }

void IntParam::setValueAtTime(double time, int value) {
    throwSuiteStatusException(ParamSuite().paramSetValueAtTime(handle_, time, value));
}

int IntParam::getDefault() const { return props_.propGetInt(kOfxParamPropDefault); }

void IntParam::getRange(int& min, int& max) const {
    min = props_.propGetInt(kOfxParamPropMin);
    max = props_.propGetInt(kOfxParamPropMax);
}

bool BooleanParam::getValue() const {
    // Booleans cross the suite as int, so the host needs an int to write into. The address of a
    // bool would give it too little room.
    int value = 0;
    throwSuiteStatusException(ParamSuite().paramGetValue(handle_, &value));
    return value != 0;
}

bool BooleanParam::getValueAtTime(double time) const {
    int value = 0;
    throwSuiteStatusException(ParamSuite().paramGetValueAtTime(handle_, time, &value));
    return value != 0;
}

void BooleanParam::setValue(bool value) {
    // Writes exactly 0 or 1, matching the int that getValue reads back.
    throwSuiteStatusException(ParamSuite().paramSetValue(handle_, value ? 1 : 0));
}

void BooleanParam::setValueAtTime(double time, bool value) {
    throwSuiteStatusException(ParamSuite().paramSetValueAtTime(handle_, time, value ? 1 : 0));
}

bool BooleanParam::getDefault() const { return props_.propGetInt(kOfxParamPropDefault) != 0; }

// The result is the option's index, not its text. With the options "Low" and "High", a value of 1
// corresponds to getOption(1), which is "High".
int ChoiceParam::getValue() const {
    int value = 0;
    throwSuiteStatusException(ParamSuite().paramGetValue(handle_, &value));
    return value;
}

int ChoiceParam::getValueAtTime(double time) const {
    int value = 0;
    throwSuiteStatusException(ParamSuite().paramGetValueAtTime(handle_, time, &value));
    return value;
}

void ChoiceParam::setValue(int value) { throwSuiteStatusException(ParamSuite().paramSetValue(handle_, value)); }

void ChoiceParam::setValueAtTime(double time, int value) {
    throwSuiteStatusException(ParamSuite().paramSetValueAtTime(handle_, time, value));
}

int ChoiceParam::getDefault() const { return props_.propGetInt(kOfxParamPropDefault); }

int ChoiceParam::getNOptions() const { return props_.propGetDimension(kOfxParamPropChoiceOption); }

std::string ChoiceParam::getOption(int index) const { return props_.propGetString(kOfxParamPropChoiceOption, index); }

// Changes the option list of a live parameter. The current value is left alone, so after
// resetOptions and new calls to this method the same index may stand for another option.
void ChoiceParam::appendOption(const std::string& option, const std::string& label) {
    (void)label;
    const int count = props_.propGetDimension(kOfxParamPropChoiceOption);
    props_.propSetString(kOfxParamPropChoiceOption, option, count);
}

void ChoiceParam::resetOptions() { props_.propReset(kOfxParamPropChoiceOption); }

std::string StringParam::getValue() const {
    // The host hands back a pointer to its own text, so nothing is freed here. The text is copied
    // into a std::string before returning, as a later suite call may change or release the buffer.
    // A null pointer is read as empty text.
    char* value = nullptr;
    throwSuiteStatusException(ParamSuite().paramGetValue(handle_, &value));
    return value != nullptr ? std::string(value) : std::string();
}

std::string StringParam::getValueAtTime(double time) const {
    char* value = nullptr;
    throwSuiteStatusException(ParamSuite().paramGetValueAtTime(handle_, time, &value));
    return value != nullptr ? std::string(value) : std::string();
}

void StringParam::setValue(const std::string& value) {
    // A std::string cannot be read by the host through variable arguments, so the C pointer is
    // passed. It stays valid for the length of the call, because value outlives it.
    throwSuiteStatusException(ParamSuite().paramSetValue(handle_, value.c_str()));
}

void StringParam::setValueAtTime(double time, const std::string& value) {
    throwSuiteStatusException(ParamSuite().paramSetValueAtTime(handle_, time, value.c_str()));
}

std::string StringParam::getDefault() const { return props_.propGetString(kOfxParamPropDefault); }

bool GroupParam::getIsOpen() const { return props_.propGetInt(kOfxParamPropGroupOpen) != 0; }

// ---- Parameter set ----------------------------------------------------------------------------

bool ParamSet::paramExists(const std::string& name) const {
    OfxParamHandle handle = nullptr;
    OfxPropertySetHandle props = nullptr;
    // Any status other than kOfxStatOK counts as not existing, so the caller cannot tell an
    // unknown name from another host failure. A missing parameter suite still throws.
    return ParamSuite().paramGetHandle(paramSet_, name.c_str(), &handle, &props) == kOfxStatOK;
}

// Asks the host each time and neither reads nor fills the fetched_ map, so it can be used to learn
// a parameter's kind before choosing the matching fetch method.
ParamTypeEnum ParamSet::getParamType(const std::string& name) const {
    OfxParamHandle handle = nullptr;
    OfxPropertySetHandle props = nullptr;
    const OfxStatus status = ParamSuite().paramGetHandle(paramSet_, name.c_str(), &handle, &props);
    if (status != kOfxStatOK) {
        throw Exception::Suite(status, "the host has no parameter named " + name);
    }
    return ParamTypeFromString(PropertySet(props).propGetString(kOfxParamPropType));
}

// Looks the name up in fetched_ and otherwise builds the wrapper from the host's handle, after
// checking that the host's kind is the one asked for. The ParamSet owns the result, so callers
// keep the pointer without deleting it. A failure at any step throws before the insertion, and a
// later call starts afresh.
template <class T>
T* ParamSet::Fetch(const std::string& name, ParamTypeEnum type) {
    // Held through the host calls as well as the lookup, so two threads fetching the same new name
    // cannot both build a wrapper. It covers fetching only, not later reads and writes of the
    // parameter's value.
    std::lock_guard<std::mutex> lock(fetchMutex_);
    auto existing = fetched_.find(name);
    if (existing != fetched_.end()) {
        if (existing->second->getType() != type) {
            throw Exception::TypeRequest("parameter " + name + " is not a " + mapParamTypeEnumToString(type));
        }
        return static_cast<T*>(existing->second.get());
    }
    OfxParamHandle handle = nullptr;
    OfxPropertySetHandle props = nullptr;
    const OfxStatus status = ParamSuite().paramGetHandle(paramSet_, name.c_str(), &handle, &props);
    if (status != kOfxStatOK) {
        throw Exception::Suite(status, "the host has no parameter named " + name);
    }
    const ParamTypeEnum actual = ParamTypeFromString(PropertySet(props).propGetString(kOfxParamPropType));
    // Compared before the wrapper is built, since a wrong class would pass the wrong pointer type
    // to the suite's value calls. A parameter the host reports as an integer therefore cannot be
    // fetched as a double.
    if (actual != type) {
        throw Exception::TypeRequest("parameter " + name + " is not a " + mapParamTypeEnumToString(type));
    }
    auto param = std::make_unique<T>(name, type, handle);
    T* result = param.get();
    fetched_.emplace(name, std::move(param));
    return result;
}

// As with the define methods, the class and the enumerator given to Fetch must belong together in
// each of these.
DoubleParam* ParamSet::fetchDoubleParam(const std::string& name) { return Fetch<DoubleParam>(name, eDoubleParam); }
IntParam* ParamSet::fetchIntParam(const std::string& name) { return Fetch<IntParam>(name, eIntParam); }
BooleanParam* ParamSet::fetchBooleanParam(const std::string& name) { return Fetch<BooleanParam>(name, eBooleanParam); }
ChoiceParam* ParamSet::fetchChoiceParam(const std::string& name) { return Fetch<ChoiceParam>(name, eChoiceParam); }
StringParam* ParamSet::fetchStringParam(const std::string& name) { return Fetch<StringParam>(name, eStringParam); }
PushButtonParam* ParamSet::fetchPushButtonParam(const std::string& name) {
    return Fetch<PushButtonParam>(name, ePushButtonParam);
}
GroupParam* ParamSet::fetchGroupParam(const std::string& name) { return Fetch<GroupParam>(name, eGroupParam); }
PageParam* ParamSet::fetchPageParam(const std::string& name) { return Fetch<PageParam>(name, ePageParam); }

// Opens a group of edits on the whole parameter set, with name as its label. Each call needs a
// matching endEditBlock, and since the setters in between can throw, the caller has to reach the
// end call on that path too.
void ParamSet::beginEditBlock(const std::string& name) {
    throwSuiteStatusException(ParamSuite().paramEditBegin(paramSet_, name.c_str()));
}

void ParamSet::endEditBlock() { throwSuiteStatusException(ParamSuite().paramEditEnd(paramSet_)); }

}  // namespace OFX
