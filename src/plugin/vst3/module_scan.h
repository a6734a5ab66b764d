#pragma once

#include <string>
#include <vector>

#include "plugin/plugin_descriptor.h"
#include "plugin/vst3/hosting/class_info.h"

namespace vell {

// Appends one descriptor per audio class of the bundle, in factory order; a
// class without its own vendor gets the factory's. False only when the
// module cannot be loaded, with the loader's text in `error`. The module is
// unloaded before returning.
bool scanVst3Module(const std::string& path, std::vector<PluginDescriptor>& out,
                    std::string& error);

// One class as a descriptor, with `path` as given. The vendor is the class's
// own, possibly empty. Shared by the scan and by instance creation, so that a
// loaded instance describes itself exactly as the scan listed it.
PluginDescriptor describeClass(const std::string& path, const VST3::Hosting::ClassInfo& info);

}  // namespace vell
