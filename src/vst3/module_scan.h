#pragma once

#include <string>
#include <vector>

#include "plugin/plugin_descriptor.h"
#include "vst3/hosting/class_info.h"
#include "vst3/hosting/module.h"

namespace vell {

// Appends one descriptor per audio class of the bundle, in factory order; a
// class without its own vendor gets the factory's. False only when the
// module cannot be loaded, with the loader's text in `error`. The module is
// unloaded before returning. Thread: control.
bool scanVst3Module(const std::string& path, std::vector<PluginDescriptor>& out,
                    std::string& error);

// The same listing, with the module kept loaded for as long as the caller
// holds the result (null when it cannot be loaded): a scan can then report
// before the module's own shut-down code runs.
vst3::Module::Ptr openVst3Module(const std::string& path,
                                          std::vector<PluginDescriptor>& out, std::string& error);

// One class as a descriptor, with `path` as given. The vendor is the class's
// own, possibly empty. Shared by the scan and by instance creation, so that a
// loaded instance describes itself exactly as the scan listed it.
PluginDescriptor describeClass(const std::string& path, const vst3::ClassInfo& info);

}  // namespace vell
