#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "app/help_text.h"
#include "app/scan_mode.h"
#include "core/log_line.h"
#include "protocol/protocol_output.h"
#include "render/render_mode.h"
#include "session/session_mode.h"
#include "vst3/hosting/plugin_context_factory.h"
#include "vell_version.h"

namespace {

constexpr char kUsage[] =
    "usage: vell-plugin-host <session | scan --format <vst3> [--path <bundle>] | "
    "render --request <file.json> | version>\n";

int usage() {
    std::fwrite(kUsage, 1, sizeof(kUsage) - 1, stderr);
    return 2;
}

int printHelp(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

// "help", "--help" and "-h" alone print the program's help; "help <mode>"
// and "<mode> --help" that mode's. -1 when the command line asks for none.
int helpRequest(const std::string& mode, const std::vector<std::string>& args) {
    if (mode == "help" || mode == "--help" || mode == "-h") {
        if (args.empty()) return printHelp(vell::helpText(""));
        const std::string_view text = vell::helpText(args.front());
        return text.empty() ? usage() : printHelp(text);
    }
    const std::string_view text = vell::helpText(mode);
    if (!text.empty() && vell::asksForHelp(args)) return printHelp(text);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // Read VELL_LOG now, before any thread could log first.
    vell::logLevel();
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    // Every plug-in half is initialised with this one host object; it is never
    // released and lives until the process ends.
    vell::vst3::PluginContextFactory::instance().setPluginContext(
        new Steinberg::Vst::HostApplication);

    const std::string& mode = arguments.front();
    const std::vector<std::string> args(arguments.begin() + 1, arguments.end());
    if (const int status = helpRequest(mode, args); status >= 0) return status;
    if (mode == "version" || mode == "--version") {
        std::puts(VELL_HOST_VERSION);
        return 0;
    }
    // Before any plug-in is loaded, so nothing it prints reaches the protocol.
    if ((mode == "scan" || mode == "render" || mode == "session") && !vell::takeStandardOutput()) {
        vell::logLine("cannot move the protocol off standard output; plug-in output may reach it");
    }
    if (mode == "scan") return vell::runScanMode(args);
    if (mode == "render") {
        const int status = vell::runRenderMode(args);
        return status == vell::kRenderUsageStatus ? usage() : status;
    }
    if (mode == "session") return vell::runSessionMode(args);
    return usage();
}
