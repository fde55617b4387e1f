/*
 * Stores named, typed value lists for a headless OFX host and serves them to plug-ins through the
 * C property suite. A suite call arrives as a C function, passes the fault check, has its handle
 * resolved to a live set, and then runs the matching Suite method, which turns problems into OFX
 * status codes. Host code uses the typed getters and setters instead; these ignore read-only marks
 * and give zero values where the suite would give an error. One mutex per set guards the property
 * map and the recorder. It is not recursive, so the private helpers rely on their caller holding
 * it.
 */
#include "host/HostPropertySetInternal.h"

#include "host/HostFaultsInternal.h"
#include "host/LiveHandlesInternal.h"

#include <charconv>
#include <cstring>

namespace velmora::host {

namespace {

constexpr uint32_t kLiveMagic = 0x56504853;  // marks a live host property set
// Written by the destructor; any value other than kLiveMagic makes FromHandle refuse the set.
constexpr uint32_t kDeadMagic = 0xDEADBEEF;

}  // namespace

// Without a precision argument, to_chars writes the shortest text that reads back as the same
// double and ignores the locale: 0.1 gives "0.1" and 1.0 gives "1". The result is not
// null-terminated, so the string is built from the end pointer.
std::string FormatDouble(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

// Counts the values stored now in the vector that belongs to the type. This can differ from the
// declared dimension, which is 0 for a variable property however many values it holds.
size_t PropertySet::Property::Size() const {
    switch (type) {
        case PropertyType::Int: return ints.size();
        case PropertyType::Double: return doubles.size();
        case PropertyType::String: return strings.size();
        case PropertyType::Pointer: return pointers.size();
    }
    return 0;
}

// Registering the address makes the handle resolvable, so a set can be found through FromHandle
// from here until its destructor runs.
PropertySet::PropertySet(std::string owner) : magic_(kLiveMagic), owner_(std::move(owner)) { LiveHandles::Add(this); }

// Copies the owner and properties while the source is locked. The recorder is left out, so writes
// to the copy are not reported until it gets one of its own, and the copy registers its own
// address as a separate handle.
PropertySet::PropertySet(const PropertySet& other) : magic_(kLiveMagic) {
    {
        std::lock_guard<std::mutex> lock(other.mutex_);
        owner_ = other.owner_;
        properties_ = other.properties_;
    }
    LiveHandles::Add(this);
}

// Takes the two locks one after the other, not together, so two sets copying from each other at
// once cannot deadlock. The temporary map carries the data between the two locked sections.
void PropertySet::CopyPropertiesFrom(const PropertySet& other) {
    if (&other == this) return;
    std::map<std::string, Property> copied;
    {
        std::lock_guard<std::mutex> lock(other.mutex_);
        copied = other.properties_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    properties_ = std::move(copied);
}

PropertySet::~PropertySet() {
    // The handle leaves the registry before the members are destroyed, so later lookups of this
    // address fail.
    LiveHandles::Remove(this);
    magic_ = kDeadMagic;
}

PropertySet* PropertySet::FromHandle(OfxPropertySetHandle handle) noexcept {
    auto* set = reinterpret_cast<PropertySet*>(handle);
    // The registry is asked first because the handle may be any address: magic_ is read only once
    // the address is known to be registered.
    if (!LiveHandles::Contains(set) || set->magic_ != kLiveMagic) {
        return nullptr;
    }
    return set;
}

// An empty function turns recording off. A suite call that has already copied the old recorder may
// still call it after this returns.
void PropertySet::SetRecorder(std::function<void(const DescriptorCall&)> recorder) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_ = std::move(recorder);
}

// Shared body of the typed Define methods; the two member pointers pick the vector pair for the
// type. An existing property of the same name is replaced whole, with its type, defaults and
// read-only mark. The number of defaults is not compared with the dimension, so a property of
// dimension 4 may start out with no values.
template <typename T>
void PropertySet::Define(const std::string& name, PropertyType type, int dimension, std::vector<T> defaults,
                         bool readOnly, std::vector<T> Property::*values, std::vector<T> Property::*defaultValues) {
    std::lock_guard<std::mutex> lock(mutex_);
    Property property;
    property.type = type;
    property.dimension = dimension;
    property.readOnly = readOnly;
    // The defaults are copied here and moved on the next line; in the opposite order the current
    // values would come out empty.
    property.*values = defaults;
    property.*defaultValues = std::move(defaults);
    properties_[name] = std::move(property);
}

void PropertySet::DefineInt(const std::string& name, int dimension, std::vector<int> defaults, bool readOnly) {
    Define(name, PropertyType::Int, dimension, std::move(defaults), readOnly, &Property::ints, &Property::defaultInts);
}

void PropertySet::DefineDouble(const std::string& name, int dimension, std::vector<double> defaults, bool readOnly) {
    Define(name, PropertyType::Double, dimension, std::move(defaults), readOnly, &Property::doubles,
           &Property::defaultDoubles);
}

void PropertySet::DefineString(const std::string& name, int dimension, std::vector<std::string> defaults,
                               bool readOnly) {
    Define(name, PropertyType::String, dimension, std::move(defaults), readOnly, &Property::strings,
           &Property::defaultStrings);
}

void PropertySet::DefinePointer(const std::string& name, int dimension, std::vector<void*> defaults, bool readOnly) {
    Define(name, PropertyType::Pointer, dimension, std::move(defaults), readOnly, &Property::pointers,
           &Property::defaultPointers);
}

void PropertySet::Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    properties_.erase(name);
}

bool PropertySet::Has(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return properties_.count(name) != 0;
}

// Marks only the properties present now. One defined later carries its own flag, and one created
// later by a host-side write starts out writable.
void PropertySet::MakeAllReadOnly() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, property] : properties_) {
        property.readOnly = true;
    }
}

void PropertySet::MakeReadOnly(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Property* property = Find(name)) {
        property->readOnly = true;
    }
}

// Does not lock: the caller must hold mutex_ and must not use the returned pointer after releasing
// it, because another thread could then erase or replace the property.
PropertySet::Property* PropertySet::Find(const std::string& name) {
    auto found = properties_.find(name);
    return found == properties_.end() ? nullptr : &found->second;
}

const PropertySet::Property* PropertySet::Find(const std::string& name) const {
    auto found = properties_.find(name);
    return found == properties_.end() ? nullptr : &found->second;
}

// Values are not converted between types: asking for an int from a Double property gives 0, just
// as a missing name or an index past the end does. A caller that must tell a stored 0 from an
// absent one has to use Has or Dimension as well.
int PropertySet::GetInt(const std::string& name, int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    if (property == nullptr || property->type != PropertyType::Int || index < 0 ||
        static_cast<size_t>(index) >= property->ints.size()) {
        return 0;
    }
    return property->ints[static_cast<size_t>(index)];
}

double PropertySet::GetDouble(const std::string& name, int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    if (property == nullptr || property->type != PropertyType::Double || index < 0 ||
        static_cast<size_t>(index) >= property->doubles.size()) {
        return 0.0;
    }
    return property->doubles[static_cast<size_t>(index)];
}

// Returns a copy made under the lock, so unlike the pointer handed out by SuiteGet it stays valid
// when the property changes.
std::string PropertySet::GetString(const std::string& name, int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    if (property == nullptr || property->type != PropertyType::String || index < 0 ||
        static_cast<size_t>(index) >= property->strings.size()) {
        return std::string();
    }
    return property->strings[static_cast<size_t>(index)];
}

// Only the pointer itself is stored and returned; the set does not own what it points to.
void* PropertySet::GetPointer(const std::string& name, int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    if (property == nullptr || property->type != PropertyType::Pointer || index < 0 ||
        static_cast<size_t>(index) >= property->pointers.size()) {
        return nullptr;
    }
    return property->pointers[static_cast<size_t>(index)];
}

// Copies the whole list under one lock, so the elements belong to the same moment, which a loop
// over GetString could not promise. A missing property and one of another type both give an empty
// list.
std::vector<std::string> PropertySet::GetStrings(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    if (property == nullptr || property->type != PropertyType::String) {
        return {};
    }
    return property->strings;
}

std::vector<double> PropertySet::GetDoubles(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    if (property == nullptr || property->type != PropertyType::Double) {
        return {};
    }
    return property->doubles;
}

// Gives the number of stored values, not the declared dimension; a missing name gives 0, the same
// as a property with no values.
int PropertySet::Dimension(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    return property == nullptr ? 0 : static_cast<int>(property->Size());
}

// Touches only the vector of the property's own type, since Size looks at that one alone. Added
// elements are zero, an empty string or null. The caller must hold mutex_.
void PropertySet::Resize(Property& property, size_t size) {
    switch (property.type) {
        case PropertyType::Int: property.ints.resize(size, 0); break;
        case PropertyType::Double: property.doubles.resize(size, 0.0); break;
        case PropertyType::String: property.strings.resize(size); break;
        case PropertyType::Pointer: property.pointers.resize(size, nullptr); break;
    }
}

namespace {

// Host-side writes: a missing property, or one of another type, is replaced by a variable one.
template <class Store>
void HostWrite(std::map<std::string, Store>& properties, const std::string& name, PropertyType type,
               const std::function<void(Store&)>& write) {
    auto found = properties.find(name);
    if (found == properties.end() || found->second.type != type) {
        Store property;
        property.type = type;
        // The whole entry is replaced, so the old dimension, read-only mark and defaults go with
        // it. The new one has dimension 0 and no defaults, so a later propReset leaves it without
        // values.
        found = properties.insert_or_assign(name, std::move(property)).first;
    }
    write(found->second);
}

}  // namespace

// Grows the list as far as needed and fills the gap with zeros: writing 7 at index 2 of a new
// property gives 0, 0, 7. The index must not be negative, and the declared dimension is not
// consulted. The defaults stay as they were, and the recorder is not told, as it hears of suite
// calls only.
void PropertySet::SetInt(const std::string& name, int value, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    HostWrite<Property>(properties_, name, PropertyType::Int, [&](Property& property) {
        if (property.ints.size() <= static_cast<size_t>(index)) property.ints.resize(static_cast<size_t>(index) + 1, 0);
        property.ints[static_cast<size_t>(index)] = value;
    });
}

void PropertySet::SetDouble(const std::string& name, double value, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    HostWrite<Property>(properties_, name, PropertyType::Double, [&](Property& property) {
        if (property.doubles.size() <= static_cast<size_t>(index))
            property.doubles.resize(static_cast<size_t>(index) + 1, 0.0);
        property.doubles[static_cast<size_t>(index)] = value;
    });
}

// Follows the same growth rule as SetInt, with empty strings in the gap.
void PropertySet::SetString(const std::string& name, const std::string& value, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    HostWrite<Property>(properties_, name, PropertyType::String, [&](Property& property) {
        if (property.strings.size() <= static_cast<size_t>(index))
            property.strings.resize(static_cast<size_t>(index) + 1);
        property.strings[static_cast<size_t>(index)] = value;
    });
}

void PropertySet::SetPointer(const std::string& name, void* value, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    HostWrite<Property>(properties_, name, PropertyType::Pointer, [&](Property& property) {
        if (property.pointers.size() <= static_cast<size_t>(index))
            property.pointers.resize(static_cast<size_t>(index) + 1, nullptr);
        property.pointers[static_cast<size_t>(index)] = value;
    });
}

// Replaces the whole list, so the dimension a plug-in reads becomes values.size(), whether that is
// longer or shorter than before.
void PropertySet::SetStrings(const std::string& name, const std::vector<std::string>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    HostWrite<Property>(properties_, name, PropertyType::String,
                        [&](Property& property) { property.strings = values; });
}

void PropertySet::SetDoubles(const std::string& name, const std::vector<double>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    HostWrite<Property>(properties_, name, PropertyType::Double,
                        [&](Property& property) { property.doubles = values; });
}

// The index must be below Size(), as it is not checked here. A pointer becomes only "null" or
// "pointer", so the text does not vary with memory addresses.
std::string PropertySet::ElementText(const Property& property, size_t index) {
    switch (property.type) {
        case PropertyType::Int: return std::to_string(property.ints[index]);
        case PropertyType::Double: return FormatDouble(property.doubles[index]);
        case PropertyType::String: return property.strings[index];
        case PropertyType::Pointer: return property.pointers[index] == nullptr ? "null" : "pointer";
    }
    return std::string();
}

// Four ints 0, 0, 1920, 1080 give "0,0,1920,1080". Commas inside strings are not escaped, so the
// strings "a,b" and "c" give "a,b,c" and the text cannot be split back reliably.
std::string PropertySet::ValueText(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    if (property == nullptr) {
        return std::string();
    }
    std::string text;
    for (size_t i = 0; i < property->Size(); ++i) {
        if (i != 0) text += ",";
        text += ElementText(*property, i);
    }
    return text;
}

// The names come out sorted, because they follow the order of the map and not the order of
// definition.
std::vector<std::string> PropertySet::Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : properties_) {
        names.push_back(entry.first);
    }
    return names;
}

// Checks run in a fixed order: name, then type and read-only mark, then index. The value must
// point to an int, a double, a const char* or a void*, according to the type. Nothing is stored or
// recorded unless the checks pass.
OfxStatus PropertySet::SuiteSet(const char* name, int index, PropertyType type, const void* value) {
    if (name == nullptr) {
        return kOfxStatErrUnknown;
    }
    // Both are filled under the lock and used after it is released, so the recorder may call back
    // into this set without deadlocking on mutex_.
    DescriptorCall call;
    std::function<void(const DescriptorCall&)> recorder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Property* property = Find(name);
        if (property == nullptr) {
            return kOfxStatErrUnknown;
        }
        if (property->type != type || property->readOnly) {
            return kOfxStatErrValue;
        }
        // A dimension of 2 accepts indices 0 and 1. A dimension of 0 has no upper limit, and the
        // list grows to fit: index 3 on a list of one value makes it four long.
        if (index < 0 || (property->dimension > 0 && index >= property->dimension)) {
            return kOfxStatErrBadIndex;
        }
        if (property->dimension == 0 && static_cast<size_t>(index) >= property->Size()) {
            Resize(*property, static_cast<size_t>(index) + 1);
        }
        const auto slot = static_cast<size_t>(index);
        // A fixed property may have been defined with fewer defaults than its dimension, so its
        // list can still be too short for a valid index.
        if (property->Size() <= slot) {
            Resize(*property, slot + 1);
        }
        // The type was compared with the property's own above, so the vector chosen here is the
        // one that Size and Resize worked on.
        switch (type) {
            case PropertyType::Int: property->ints[slot] = *static_cast<const int*>(value); break;
            case PropertyType::Double: property->doubles[slot] = *static_cast<const double*>(value); break;
            case PropertyType::String: {
                // The suite wrapper passes the address of its char pointer, hence the extra
                // dereference. A null text is stored as an empty string.
                const char* text = *static_cast<const char* const*>(value);
                property->strings[slot] = text == nullptr ? std::string() : std::string(text);
                break;
            }
            case PropertyType::Pointer: property->pointers[slot] = *static_cast<void* const*>(value); break;
        }
        if (recorder_) {
            recorder = recorder_;
            // The text is made from the stored element, so the record shows what the set now
            // holds, for instance an empty string where the plug-in passed null.
            call = DescriptorCall{name, owner_, ElementText(*property, slot), index};
        }
    }
    if (recorder) {
        recorder(call);
    }
    return kOfxStatOK;
}

// Reading ignores the read-only mark. For a string the caller receives a pointer into the stored
// value, not a copy: it must not be written through or freed, and it holds only until that string
// is changed, reset or removed, or the set is destroyed.
OfxStatus PropertySet::SuiteGet(const char* name, int index, PropertyType type, void* value) {
    if (name == nullptr || value == nullptr) {
        return name == nullptr ? kOfxStatErrUnknown : kOfxStatErrValue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    if (property == nullptr) {
        return kOfxStatErrUnknown;
    }
    if (property->type != type) {
        return kOfxStatErrValue;
    }
    // Compared with the stored count and not the dimension, so an element of a fixed property that
    // has no value yet is a bad index.
    if (index < 0 || static_cast<size_t>(index) >= property->Size()) {
        return kOfxStatErrBadIndex;
    }
    const auto slot = static_cast<size_t>(index);
    switch (type) {
        case PropertyType::Int: *static_cast<int*>(value) = property->ints[slot]; break;
        case PropertyType::Double: *static_cast<double*>(value) = property->doubles[slot]; break;
        case PropertyType::String:
            *static_cast<char**>(value) = const_cast<char*>(property->strings[slot].c_str());
            break;
        case PropertyType::Pointer: *static_cast<void**>(value) = property->pointers[slot]; break;
    }
    return kOfxStatOK;
}

// Puts back the defaults and with them their count, so a variable list that has grown shrinks
// again. The recorder sees the call "propReset" with the property's name in the value field and
// index 0.
OfxStatus PropertySet::SuiteReset(const char* name) {
    if (name == nullptr) {
        return kOfxStatErrUnknown;
    }
    std::function<void(const DescriptorCall&)> recorder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Property* property = Find(name);
        if (property == nullptr) {
            return kOfxStatErrUnknown;
        }
        if (property->readOnly) {
            return kOfxStatErrValue;
        }
        // Define fills only the vector pair of the property's type and leaves the others empty, so
        // copying the four lists needs no switch on the type.
        property->ints = property->defaultInts;
        property->doubles = property->defaultDoubles;
        property->strings = property->defaultStrings;
        property->pointers = property->defaultPointers;
        recorder = recorder_;
    }
    if (recorder) {
        recorder(DescriptorCall{"propReset", owner_, name, 0});
    }
    return kOfxStatOK;
}

// Works for properties of any type and also for read-only ones; count is written only on success.
OfxStatus PropertySet::SuiteDimension(const char* name, int* count) {
    if (name == nullptr || count == nullptr) {
        return name == nullptr ? kOfxStatErrUnknown : kOfxStatErrValue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const Property* property = Find(name);
    if (property == nullptr) {
        return kOfxStatErrUnknown;
    }
    *count = static_cast<int>(property->Size());
    return kOfxStatOK;
}

namespace {

PropertySet* SetOf(OfxPropertySetHandle handle) { return PropertySet::FromHandle(handle); }

// The fault check comes before the handle is looked at, so a fault set for this function and
// property is returned even for a bad handle, and the set stays untouched.
OfxStatus SetOne(const char* function, OfxPropertySetHandle handle, const char* property, int index, PropertyType type,
                 const void* value) {
    if (auto fault = CheckFault(function, property)) return *fault;
    PropertySet* set = SetOf(handle);
    return set == nullptr ? kOfxStatErrBadHandle : set->SuiteSet(property, index, type, value);
}

OfxStatus GetOne(const char* function, OfxPropertySetHandle handle, const char* property, int index, PropertyType type,
                 void* value) {
    if (auto fault = CheckFault(function, property)) return *fault;
    PropertySet* set = SetOf(handle);
    return set == nullptr ? kOfxStatErrBadHandle : set->SuiteGet(property, index, type, value);
}

// Passes the address of its own parameter, so the four value types can share one const void* path.
// SuiteSet copies the value before this returns.
OfxStatus PropSetPointer(OfxPropertySetHandle h, const char* p, int i, void* v) {
    return SetOne("propSetPointer", h, p, i, PropertyType::Pointer, &v);
}
OfxStatus PropSetString(OfxPropertySetHandle h, const char* p, int i, const char* v) {
    return SetOne("propSetString", h, p, i, PropertyType::String, &v);
}
OfxStatus PropSetDouble(OfxPropertySetHandle h, const char* p, int i, double v) {
    return SetOne("propSetDouble", h, p, i, PropertyType::Double, &v);
}
OfxStatus PropSetInt(OfxPropertySetHandle h, const char* p, int i, int v) {
    return SetOne("propSetInt", h, p, i, PropertyType::Int, &v);
}
// Writes one element at a time through the single-value function. Each element is therefore
// locked, fault-checked and recorded separately under the name "propSetPointer", and a failure
// leaves the earlier elements written. With n at 0 or below, the handle is not examined and the
// result is kOfxStatOK.
OfxStatus PropSetPointerN(OfxPropertySetHandle h, const char* p, int n, void* const* v) {
    for (int i = 0; i < n; ++i) {
        if (OfxStatus s = PropSetPointer(h, p, i, v[i]); s != kOfxStatOK) return s;
    }
    return kOfxStatOK;
}
OfxStatus PropSetStringN(OfxPropertySetHandle h, const char* p, int n, const char* const* v) {
    for (int i = 0; i < n; ++i) {
        if (OfxStatus s = PropSetString(h, p, i, v[i]); s != kOfxStatOK) return s;
    }
    return kOfxStatOK;
}
OfxStatus PropSetDoubleN(OfxPropertySetHandle h, const char* p, int n, const double* v) {
    for (int i = 0; i < n; ++i) {
        if (OfxStatus s = PropSetDouble(h, p, i, v[i]); s != kOfxStatOK) return s;
    }
    return kOfxStatOK;
}
OfxStatus PropSetIntN(OfxPropertySetHandle h, const char* p, int n, const int* v) {
    for (int i = 0; i < n; ++i) {
        if (OfxStatus s = PropSetInt(h, p, i, v[i]); s != kOfxStatOK) return s;
    }
    return kOfxStatOK;
}
OfxStatus PropGetPointer(OfxPropertySetHandle h, const char* p, int i, void** v) {
    return GetOne("propGetPointer", h, p, i, PropertyType::Pointer, v);
}
OfxStatus PropGetString(OfxPropertySetHandle h, const char* p, int i, char** v) {
    return GetOne("propGetString", h, p, i, PropertyType::String, v);
}
OfxStatus PropGetDouble(OfxPropertySetHandle h, const char* p, int i, double* v) {
    return GetOne("propGetDouble", h, p, i, PropertyType::Double, v);
}
OfxStatus PropGetInt(OfxPropertySetHandle h, const char* p, int i, int* v) {
    return GetOne("propGetInt", h, p, i, PropertyType::Int, v);
}
// Stops at the first failure, with the earlier outputs already filled: asking for 4 values where 2
// are stored fills v[0] and v[1] and returns kOfxStatErrBadIndex. The elements are read under
// separate locks, so a write from another thread may fall between them.
OfxStatus PropGetPointerN(OfxPropertySetHandle h, const char* p, int n, void** v) {
    for (int i = 0; i < n; ++i) {
        if (OfxStatus s = PropGetPointer(h, p, i, &v[i]); s != kOfxStatOK) return s;
    }
    return kOfxStatOK;
}
OfxStatus PropGetStringN(OfxPropertySetHandle h, const char* p, int n, char** v) {
    for (int i = 0; i < n; ++i) {
        if (OfxStatus s = PropGetString(h, p, i, &v[i]); s != kOfxStatOK) return s;
    }
    return kOfxStatOK;
}
OfxStatus PropGetDoubleN(OfxPropertySetHandle h, const char* p, int n, double* v) {
    for (int i = 0; i < n; ++i) {
        if (OfxStatus s = PropGetDouble(h, p, i, &v[i]); s != kOfxStatOK) return s;
    }
    return kOfxStatOK;
}
OfxStatus PropGetIntN(OfxPropertySetHandle h, const char* p, int n, int* v) {
    for (int i = 0; i < n; ++i) {
        if (OfxStatus s = PropGetInt(h, p, i, &v[i]); s != kOfxStatOK) return s;
    }
    return kOfxStatOK;
}
OfxStatus PropReset(OfxPropertySetHandle h, const char* p) {
    if (auto fault = CheckFault("propReset", p)) return *fault;
    PropertySet* set = SetOf(h);
    return set == nullptr ? kOfxStatErrBadHandle : set->SuiteReset(p);
}
OfxStatus PropGetDimension(OfxPropertySetHandle h, const char* p, int* count) {
    if (auto fault = CheckFault("propGetDimension", p)) return *fault;
    PropertySet* set = SetOf(h);
    return set == nullptr ? kOfxStatErrBadHandle : set->SuiteDimension(p, count);
}

}  // namespace

const OfxPropertySuiteV1& PropertySet::Suite() noexcept {
    // Built once, on the first call, and shared by the whole process. The entries are matched by
    // position, so their order must follow the fields of OfxPropertySuiteV1.
    static const OfxPropertySuiteV1 suite{
        PropSetPointer,  PropSetString,  PropSetDouble,  PropSetInt,    PropSetPointerN, PropSetStringN,
        PropSetDoubleN,  PropSetIntN,    PropGetPointer, PropGetString, PropGetDouble,   PropGetInt,
        PropGetPointerN, PropGetStringN, PropGetDoubleN, PropGetIntN,   PropReset,       PropGetDimension};
    return suite;
}

}  // namespace velmora::host
