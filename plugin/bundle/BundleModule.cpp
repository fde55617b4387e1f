// The plug-in module itself holds no code of its own: its entry points come from the OFX support
// layer, its factory and instances from the plug-in library, and its capability texts from
// plugin/BuildCapabilities.cpp. The linker keeps exactly what those reach.
