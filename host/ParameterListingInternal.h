#pragma once

// The parameters a plug-in describes, as this host shows them to a user: page by page, nested in
// their groups, each with its label, type, default, hard and display range, options and whether
// it animates here.

#include <iosfwd>
#include <string>

#include "host/internal/Host.h"

namespace velmora::host {

// The listing of the loaded plug-in's parameters; empty when nothing is loaded.
std::string ParameterListing(Host& host);

// Loads the bundle, prints its listing to out and unloads. Returns 0, or 1 after one line on err
// naming what failed.
int ListBundleParameters(const std::string& bundle, const HostOptions& options, std::ostream& out, std::ostream& err);

}  // namespace velmora::host
