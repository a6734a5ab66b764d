#include <cstdio>
#include <string>
#include <vector>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "app/run_modes.h"
#include "plugin/vst3/hosting/plugin_context_factory.h"
#include "protocol/log_line.h"
#include "protocol/protocol_output.h"

namespace {

constexpr char kUsage[] =
    "usage: vell-plugin-host <session | scan --format <vst3> [--path <bundle>] | "
    "render --request <file.json> | version>\n";

int usage() {
    std::fwrite(kUsage, 1, sizeof(kUsage) - 1, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    // Every plug-in half is initialised with this one host object; it is never
    // released and lives until the process ends.
    Steinberg::Vst::PluginContextFactory::instance().setPluginContext(
        new Steinberg::Vst::HostApplication);

    const std::string& mode = arguments.front();
    const std::vector<std::string> args(arguments.begin() + 1, arguments.end());
    if (mode == "version") {
        std::puts("1.0.0");
        return 0;
    }
    // Before any plug-in is loaded, so nothing it prints reaches the protocol.
    if ((mode == "scan" || mode == "render" || mode == "session") && !vell::takeStandardOutput()) {
        vell::logLine("cannot move the protocol off standard output; plug-in output may reach it");
    }
    if (mode == "scan") return vell::runScanMode(args);
    if (mode == "render") return vell::runRenderMode(args);
    if (mode == "session") return vell::runSessionMode(args);
    return usage();
}
