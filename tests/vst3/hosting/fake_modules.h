#pragma once

#include <sys/utsname.h>

#include <filesystem>
#include <string>

// The shared objects built from fake_module.cpp, and bundles made of them.
// fake_module_complete lists, in this order: the audio class "Fake Synth"
// (no vendor of its own, sub-categories "Fx|Instrument"), a controller class,
// and the audio class "Fake Effect" (vendor "Other Maker", sub-categories
// "Instrumental|instrument|Fx"); its factory's vendor is "Fake Module Maker".
namespace vell::test {

inline std::string fakeModule(const std::string& name) {
    return std::string(VELL_FAKE_MODULE_DIR) + "/" + name + ".so";
}

// dir/Name.vst3 holding Contents/<machine>-linux/Name.so as a link to
// `library`; returns the bundle's path.
inline std::string makeBundle(const std::string& dir, const std::string& name,
                              const std::string& library) {
    utsname machine{};
    ::uname(&machine);
    const std::filesystem::path bundle = std::filesystem::path(dir) / (name + ".vst3");
    const auto folder = bundle / "Contents" / (std::string(machine.machine) + "-linux");
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(library, folder / (name + ".so"));
    return bundle.string();
}

}  // namespace vell::test
