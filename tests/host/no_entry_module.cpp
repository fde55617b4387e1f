// Loads like a plug-in binary but exports neither OfxGetNumberOfPlugins nor OfxGetPlugin.
extern "C" int VelmoraNotAPlugin(void) { return 0; }
