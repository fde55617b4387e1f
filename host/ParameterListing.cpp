/*
 * Turns a loaded plug-in's context descriptor into indented text and runs the load, print and
 * unload sequence around it. ParameterListing writes the heading and hands the descriptor to
 * Listing, which makes one pass per page and a last one for parameters that no page names. Each
 * pass walks the same flat parameter list through Tree, which rebuilds the group nesting from
 * parent names and prints only the parameters a predicate accepts.
 */
#include "host/ParameterListingInternal.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>

#include "host/HostInternal.h"

namespace velmora::host {
namespace {

std::string TypeName(const ParamObject& param) {
    switch (param.kind) {
        case ParamKind::Double: return "double";
        case ParamKind::Int: return "integer";
        case ParamKind::Boolean: return "boolean";
        case ParamKind::Choice: return "choice";
        case ParamKind::String: return "string";
        case ParamKind::PushButton: return "push button";
        case ParamKind::Group: return "group";
        case ParamKind::Page: return "page";
        // Leaves the switch so that the plug-in's own type string is shown.
        case ParamKind::Unsupported: break;
    }
    return param.type;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The largest finite doubles stand for no limit; true infinities pass the same comparisons and
// print alike.
std::string Bound(double value) {
    if (value <= -DBL_MAX) return "-inf";
    if (value >= DBL_MAX) return "inf";
    return FormatDouble(value);
}

std::string Bound(int value) {
    if (value == INT_MIN) return "-inf";
    if (value == INT_MAX) return "inf";
    return std::to_string(value);
}

// Any kind but Double is read through the int properties, so this is meant for numeric kinds only.
// An integer minimum of 0 with a maximum of INT_MAX gives "0 .. inf".
std::string Range(const PropertySet& props, ParamKind kind, const char* min, const char* max) {
    if (kind == ParamKind::Double) return Bound(props.GetDouble(min)) + " .. " + Bound(props.GetDouble(max));
    return Bound(props.GetInt(min)) + " .. " + Bound(props.GetInt(max));
}

// "name "Label" type default ... " for a parameter that is not a group or page.
std::string Line(const ParamObject& param) {
    const PropertySet& props = param.props;
    std::string line = param.name + "  " + Quoted(props.GetString(kOfxPropLabel)) + "  " + TypeName(param);
    switch (param.kind) {
        case ParamKind::Double: line += "  default " + FormatDouble(props.GetDouble(kOfxParamPropDefault)); break;
        case ParamKind::Int: line += "  default " + std::to_string(props.GetInt(kOfxParamPropDefault)); break;
        case ParamKind::Boolean:
            line += props.GetInt(kOfxParamPropDefault) != 0 ? "  default true" : "  default false";
            break;
        case ParamKind::Choice: {
            const std::vector<std::string> options = props.GetStrings(kOfxParamPropChoiceOption);
            const int chosen = props.GetInt(kOfxParamPropDefault);
            line += "  default " + std::to_string(chosen);
            // The default index may lie outside the options, and then only the number is shown.
            // With options Low and High, a default of 1 gives "default 1 (High)" and a default of
            // 5 gives "default 5".
            if (chosen >= 0 && static_cast<size_t>(chosen) < options.size()) line += " (" + options[chosen] + ")";
            std::string listed;
            for (size_t i = 0; i < options.size(); ++i) {
                listed += (i == 0 ? "" : ", ") + std::to_string(i) + " " + options[i];
            }
            line += "  options " + (listed.empty() ? std::string("none") : listed);
            break;
        }
        case ParamKind::String: line += "  default " + Quoted(props.GetString(kOfxParamPropDefault)); break;
        default: break;
    }
    if (param.kind == ParamKind::Double || param.kind == ParamKind::Int) {
        line += "  range " + Range(props, param.kind, kOfxParamPropMin, kOfxParamPropMax);
        line += "  display " + Range(props, param.kind, kOfxParamPropDisplayMin, kOfxParamPropDisplayMax);
    }
    if (HasValue(param.kind)) {
        // What this host does, which for kinds other than numbers is not to animate whatever is asked.
        const bool animates = (param.kind == ParamKind::Double || param.kind == ParamKind::Int) &&
                              props.GetInt(kOfxParamPropAnimates) != 0;
        line += animates ? "  animates" : "  static";
    }
    // Secret and disabled parameters stay in the listing and are only marked.
    if (props.GetInt(kOfxParamPropSecret) != 0) line += "  secret";
    if (props.GetInt(kOfxParamPropEnabled) == 0) line += "  disabled";
    return line;
}

class Listing {
public:
    explicit Listing(const EffectObject& effect) : effect_(effect) {}

    std::string Text() {
        std::ostringstream out;
        // Counts each parameter once, although one that several pages name is printed under each
        // of them, so the listing can have more parameter lines than this number.
        size_t shown = 0;
        for (const auto& param : effect_.params) {
            if (param->kind != ParamKind::Group && param->kind != ParamKind::Page) ++shown;
        }
        out << shown << " parameter" << (shown == 1 ? "" : "s") << "; change one with --set NAME=VALUE\n";
        std::set<std::string> onPages;
        for (const ParamObject* page : Pages()) {
            const std::vector<std::string> children = page->props.GetStrings(kOfxParamPropPageChild);
            // A name the page repeats collapses here, and a name that matches no parameter simply
            // prints nothing.
            const std::set<std::string> members(children.begin(), children.end());
            out << "page " << page->name << "  " << Quoted(page->props.GetString(kOfxPropLabel)) << "\n";
            Tree(out, "", 1, [&](const ParamObject& param) { return members.count(param.name) != 0; });
            onPages.insert(members.begin(), members.end());
        }
        // Reads onPages by reference, so it gives the right answer only after the loop above has
        // gone through all pages.
        const auto offPage = [&](const ParamObject& param) { return onPages.count(param.name) == 0; };
        // Groups and pages are kept out of this test. Otherwise a group that no page names would
        // bring up the heading even when all its parameters were already shown on pages.
        if (std::any_of(effect_.params.begin(), effect_.params.end(), [&](const auto& param) {
                return param->kind != ParamKind::Group && param->kind != ParamKind::Page && offPage(*param);
            })) {
            out << "not on a page\n";
            Tree(out, "", 1, offPage);
        }
        return out.str();
    }

private:
    // The pages in the plug-in's page order, then any it left out of it, in declaration order.
    std::vector<const ParamObject*> Pages() const {
        std::vector<const ParamObject*> pages;
        for (const std::string& name : effect_.props.GetStrings(kOfxPluginPropParamPageOrder)) {
            const ParamObject* page = effect_.FindParam(name);
            // Names that are unknown, belong to something other than a page or came earlier in the
            // order are skipped, so no page is shown twice. With pages A and B declared, an order
            // of B, X, B where X is unknown gives B and then A.
            if (page != nullptr && page->kind == ParamKind::Page &&
                std::find(pages.begin(), pages.end(), page) == pages.end()) {
                pages.push_back(page);
            }
        }
        for (const auto& param : effect_.params) {
            if (param->kind == ParamKind::Page && std::find(pages.begin(), pages.end(), param.get()) == pages.end()) {
                pages.push_back(param.get());
            }
        }
        return pages;
    }

    // A parent that names no group of this plug-in counts as none.
    std::string ParentOf(const ParamObject& param) const {
        const std::string parent = param.props.GetString(kOfxParamPropParent);
        const ParamObject* group = parent.empty() ? nullptr : effect_.FindParam(parent);
        // A group that names itself as its parent is put at the top level. Left as its own child,
        // it would never be reached from there and its contents would be missing.
        return group != nullptr && group->kind == ParamKind::Group && group != &param ? parent : std::string();
    }

    // Looks through the group and its nested groups for a wanted parameter, stopping at the first
    // one, so that Tree can skip a group that has nothing to show. It takes over Tree's current
    // depth and so runs under the same limit.
    bool Shows(const ParamObject& group, const std::function<bool(const ParamObject&)>& wanted, int depth) const {
        if (depth > kMaxDepth) return false;
        for (const auto& param : effect_.params) {
            if (ParentOf(*param) != group.name || param->kind == ParamKind::Page) continue;
            if (param->kind == ParamKind::Group ? Shows(*param, wanted, depth + 1) : wanted(*param)) return true;
        }
        return false;
    }

    // Prints the entries directly under parent in declaration order and calls itself with a
    // group's name to print what that group holds. An empty parent selects the top level, because
    // ParentOf returns an empty string for it. Depth 1 indents by two spaces, depth 2 by four.
    void Tree(std::ostream& out, const std::string& parent, int depth,
              const std::function<bool(const ParamObject&)>& wanted) const {
        if (depth > kMaxDepth) return;  // groups that contain each other
        const std::string indent(static_cast<size_t>(depth) * 2, ' ');
        for (const auto& param : effect_.params) {
            if (param->kind == ParamKind::Page || ParentOf(*param) != parent) continue;
            if (param->kind == ParamKind::Group) {
                // The predicate is not applied to groups themselves: a group is printed because of
                // what it contains, even if the page does not name it.
                if (!Shows(*param, wanted, depth)) continue;
                out << indent << "group " << param->name << "  " << Quoted(param->props.GetString(kOfxPropLabel))
                    << "\n";
                Tree(out, param->name, depth + 1, wanted);
            } else if (wanted(*param)) {
                out << indent << Line(*param) << "\n";
            }
        }
    }

    // Tree starts at depth 1, so entries at level 32 are still printed and anything nested below
    // them is left out.
    static constexpr int kMaxDepth = 32;
    // Not owned: the effect must outlive the Listing.
    const EffectObject& effect_;
};

}  // namespace

std::string ParameterListing(Host& host) {
    const Host::Impl& impl = host.Internals();
    // Without a context descriptor the result is empty as well, since the label and the parameters
    // are both read from it.
    if (!impl.loaded || !impl.contextDescriptor) return std::string();
    std::ostringstream out;
    const PropertySet& props = impl.contextDescriptor->props;
    const std::string label = props.GetString(kOfxPropLabel);
    out << (label.empty() ? std::string("plug-in") : label);
    // The identifier is a C string that may be null, and streaming a null pointer is undefined, so
    // the whole bracket is left out then.
    if (impl.plugin != nullptr && impl.plugin->pluginIdentifier != nullptr) {
        out << " (" << impl.plugin->pluginIdentifier << " " << impl.plugin->pluginVersionMajor << "."
            << impl.plugin->pluginVersionMinor << ")";
    }
    out << ": " << Listing(*impl.contextDescriptor).Text();
    return out.str();
}

int ListBundleParameters(const std::string& bundle, const HostOptions& options, std::ostream& out, std::ostream& err) {
    // Works on a copy, so the caller's options keep their own messageEcho.
    HostOptions hostOptions = options;
    hostOptions.messageEcho = &err;
    Host host(hostOptions);
    if (Status loaded = host.LoadBundle(bundle); !loaded.ok()) {
        err << "velmora-host: " << loaded.message << "\n";
        return 1;
    }
    // Must come before Unload, because the listing reads the loaded descriptor. If unloading then
    // fails, the result is 1 although the full listing is already on out.
    out << ParameterListing(host);
    if (Status unloaded = host.Unload(); !unloaded.ok()) {
        err << "velmora-host: " << unloaded.message << "\n";
        return 1;
    }
    return 0;
}

}  // namespace velmora::host
