// The two entry points a plug-in binary exports. This object is linked into a plug-in module only
// when the module asks for it (see velmora_add_ofx_bundle), because it calls the plug-in's own
// OFX::Plugin::getPluginIDs.

#include <mutex>
#include <vector>

#include "platform/ofx/OfxSupportPrivateInternal.h"

namespace {

struct ExportedPlugins {
    OFX::PluginFactoryArray factories;
    std::vector<OfxPlugin> records;
};

ExportedPlugins& Plugins() {
    static ExportedPlugins* plugins = new ExportedPlugins();
    static std::once_flag once;
    std::call_once(once, [] {
        OFX::Plugin::getPluginIDs(plugins->factories);
        OFX::Private::RegisterFactories(plugins->factories);
        for (OFX::PluginFactory* factory : plugins->factories) {
            OfxPlugin record{};
            record.pluginApi = kOfxImageEffectPluginApi;
            record.apiVersion = kOfxImageEffectPluginApiVersion;
            record.pluginIdentifier = factory->getID().c_str();
            record.pluginVersionMajor = factory->getMajorVersion();
            record.pluginVersionMinor = factory->getMinorVersion();
            record.setHost = &OFX::Private::setHost;
            record.mainEntry = factory->getMainEntry();
            plugins->records.push_back(record);
        }
    });
    return *plugins;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int OfxGetNumberOfPlugins(void) {
    return static_cast<int>(Plugins().records.size());
}

extern "C" __attribute__((visibility("default"))) OfxPlugin* OfxGetPlugin(int nth) {
    ExportedPlugins& plugins = Plugins();
    if (nth < 0 || nth >= static_cast<int>(plugins.records.size())) {
        return nullptr;
    }
    return &plugins.records[static_cast<size_t>(nth)];
}
