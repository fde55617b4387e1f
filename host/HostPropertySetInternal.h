#pragma once

// Property sets of the headless host: typed, named values with a fixed or variable dimension, as
// the OFX property suite reads and writes them. A set knows only the properties the host defined
// for it, so a plug-in that sets anything else is told the property is unknown.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ofx/OfxApi.h"

namespace velmora::host {

// One descriptor call as the host saw it: a definition ("paramDefine", "clipDefine" with the kind
// as value) or a property write (the property name, the owner's name, the value as text and its
// index). Effect-level properties have an empty id.
struct DescriptorCall {
    std::string call;
    std::string id;
    std::string value;
    int index = 0;

    bool operator==(const DescriptorCall& other) const {
        return call == other.call && id == other.id && value == other.value && index == other.index;
    }
};

enum class PropertyType { Int, Double, String, Pointer };

// Value texts used in recordings and project files: doubles in their shortest exact form.
std::string FormatDouble(double value);

class PropertySet {
public:
    explicit PropertySet(std::string owner = std::string());
    PropertySet(const PropertySet& other);
    PropertySet& operator=(const PropertySet&) = delete;
    ~PropertySet();
    // Replaces every property with a copy of the other set's; the owner and recorder stay.
    void CopyPropertiesFrom(const PropertySet& other);

    OfxPropertySetHandle Handle() noexcept { return reinterpret_cast<OfxPropertySetHandle>(this); }
    // The set behind a handle; null for anything that is not a live host property set.
    static PropertySet* FromHandle(OfxPropertySetHandle handle) noexcept;

    const std::string& Owner() const noexcept { return owner_; }
    // Property writes made through the suite are passed to the recorder when one is set.
    void SetRecorder(std::function<void(const DescriptorCall&)> recorder);

    // Host-side definition. dimension 0 means variable; the defaults give the initial values (and
    // what propReset restores).
    void DefineInt(const std::string& name, int dimension, std::vector<int> defaults, bool readOnly = false);
    void DefineDouble(const std::string& name, int dimension, std::vector<double> defaults, bool readOnly = false);
    void DefineString(const std::string& name, int dimension, std::vector<std::string> defaults, bool readOnly = false);
    void DefinePointer(const std::string& name, int dimension, std::vector<void*> defaults, bool readOnly = false);
    void Remove(const std::string& name);
    bool Has(const std::string& name) const;
    void MakeAllReadOnly();
    // Keeps the property's value but refuses the plug-in's writes from now on; nothing when absent.
    void MakeReadOnly(const std::string& name);

    // Host-side access; missing properties or indices give the zero value.
    int GetInt(const std::string& name, int index = 0) const;
    double GetDouble(const std::string& name, int index = 0) const;
    std::string GetString(const std::string& name, int index = 0) const;
    void* GetPointer(const std::string& name, int index = 0) const;
    std::vector<std::string> GetStrings(const std::string& name) const;
    std::vector<double> GetDoubles(const std::string& name) const;
    int Dimension(const std::string& name) const;
    // Host-side writes bypass read-only marks and grow variable dimensions; a missing property is
    // defined with a variable dimension.
    void SetInt(const std::string& name, int value, int index = 0);
    void SetDouble(const std::string& name, double value, int index = 0);
    void SetString(const std::string& name, const std::string& value, int index = 0);
    void SetPointer(const std::string& name, void* value, int index = 0);
    void SetStrings(const std::string& name, const std::vector<std::string>& values);
    void SetDoubles(const std::string& name, const std::vector<double>& values);
    // The value of every element as text, joined by ","; empty for missing properties.
    std::string ValueText(const std::string& name) const;
    std::vector<std::string> Names() const;

    // Plug-in side access through the property suite, with the standard's statuses.
    OfxStatus SuiteSet(const char* name, int index, PropertyType type, const void* value);
    OfxStatus SuiteGet(const char* name, int index, PropertyType type, void* value);
    OfxStatus SuiteReset(const char* name);
    OfxStatus SuiteDimension(const char* name, int* count);

    static const OfxPropertySuiteV1& Suite() noexcept;

private:
    struct Property {
        PropertyType type = PropertyType::Int;
        int dimension = 0;
        bool readOnly = false;
        std::vector<int> ints;
        std::vector<double> doubles;
        std::vector<std::string> strings;
        std::vector<void*> pointers;
        std::vector<int> defaultInts;
        std::vector<double> defaultDoubles;
        std::vector<std::string> defaultStrings;
        std::vector<void*> defaultPointers;
        size_t Size() const;
    };

    template <typename T>
    void Define(const std::string& name, PropertyType type, int dimension, std::vector<T> defaults, bool readOnly,
                std::vector<T> Property::*values, std::vector<T> Property::*defaultValues);
    static void Resize(Property& property, size_t size);
    static std::string ElementText(const Property& property, size_t index);
    Property* Find(const std::string& name);
    const Property* Find(const std::string& name) const;

    uint32_t magic_;
    std::string owner_;
    mutable std::mutex mutex_;
    std::map<std::string, Property> properties_;
    std::function<void(const DescriptorCall&)> recorder_;
};

}  // namespace velmora::host
