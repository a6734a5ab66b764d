#include <cstdio>
#include <string>
#include <vector>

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
    const std::string& mode = arguments.front();
    if (mode == "version") {
        std::puts("1.0.0");
        return 0;
    }
    return usage();
}
