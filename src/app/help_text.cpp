#include "app/help_text.h"

#include <algorithm>

#include "vell_version.h"

namespace vell {
namespace {

constexpr std::string_view kProgramHelp =
    "vell-plugin-host " VELL_HOST_VERSION R"( - hosts VST3 plug-ins in a process of their own

Usage:
  vell-plugin-host session [--headless]
  vell-plugin-host scan --format vst3 [--path <bundle or folder>] [options]
  vell-plugin-host render --request <file.json> [--jobs <n>]
  vell-plugin-host version | --version
  vell-plugin-host help [<mode>] | --help | -h
  vell-plugin-host <mode> --help

Modes:
  session   Runs the engine: one JSON request per line on standard input, one
            answer per request and the events on standard output, live audio
            to the sound device, PCM input on descriptor 3.
  scan      Loads one bundle and prints its audio classes as one JSON line;
            with a folder, or no path, scans every bundle beneath.
  render    Bounces the arrangement of a request file offline into a stereo
            file (raw 32-bit float or WAV), with progress lines on standard
            output.
  version   Prints the version.
  help      Prints this text, or with a mode word that mode's own.

Environment:
  VELL_LOG  How much goes to standard error: error, warn, info (the default)
            or debug. Standard output carries only protocol lines.

Exit status:
  0  success; a session always ends with 0
  1  scan or render failed (the last output line says why)
  2  malformed command line (render with a bad --jobs among them), or scan
     with an unknown --format

Reference:
  The wire protocol (every request, answer, event and error code, the render
  request file and the PCM stream) is docs/protocol.md in the source tree,
  installed as share/doc/vell-plugin-host/protocol.md.
)";

constexpr std::string_view kSessionHelp =
    R"(Usage:
  vell-plugin-host session [--headless]

Description:
  Runs the engine until standard input ends. Each input line is one JSON
  request object; each request is answered on standard output by one line,
  {"id":...,"ok":true,"result":...} or
  {"code":...,"id":...,"message":...,"ok":false}. Events ({"event":...}) come
  on the same stream. The audio device opens at start; the PCM stream is read
  from descriptor 3 when the parent passes one.

Options:
  --headless  No event loop and so no editor windows; requests are answered
              on the main thread as they are read, and audio starts only when
              a request asks for it.

Reference:
  docs/protocol.md (installed as share/doc/vell-plugin-host/protocol.md).
)";

constexpr std::string_view kScanHelp =
    R"(Usage:
  vell-plugin-host scan --format vst3 --path <bundle> [--details]
  vell-plugin-host scan --format vst3 [--path <folder>] [--timeout <seconds>]
                        [--cache <file>] [--details]

Description:
  Loads one VST3 bundle and prints its audio classes as one JSON line,
  {"ok":true,"plugins":[...]}, or a failure line {"code":...,"message":...,
  "ok":false}. A folder, or no --path (~/.vst3, /usr/lib/vst3,
  /usr/local/lib/vst3 and VST3_PATH), is searched for bundles at any depth;
  each is scanned by a child process and gets one line with its "path", then
  a summary line {"ok":true,"summary":{...}} follows.

Options:
  --format vst3        The plug-in format; vst3 is the only one.
  --path <path>        A bundle folder (Name.vst3), or a folder of bundles.
  --details            Adds each class's ports, parameters and hasEditor.
  --timeout <seconds>  Folder scans: the time limit per bundle (default 30).
  --cache <file>       Folder scans: reuses earlier lines of unchanged bundles.

Exit status:
  0  the classes were printed (a folder scan: always, failures are lines)
  1  the bundle could not be scanned, an empty --path, or a folder that
     cannot be read
  2  the format is not vst3, or a bad option value
)";

constexpr std::string_view kRenderHelp =
    R"(Usage:
  vell-plugin-host render --request <file.json> [--jobs <n>]

Description:
  Reads the request file (sample rate, length, tracks with their plug-ins,
  state and MIDI, a mixing graph and a transport), renders it offline and
  writes stereo frames to its "outPath": raw 32-bit float, or a WAV file
  with "outFormat" "wav", "wav16" or "wav24". Progress lines
  {"event":"progress","fraction":...} come on standard output, then one last
  line, {"frames":...,"ok":true} or {"code":...,"message":...,"ok":false}.

Options:
  --request <file.json>  The request file.
  --jobs <n>             Threads that share the work, 1 to 256 (default: the
                         cores the process may run on). Independent tracks
                         and buses render at once; the output is the same
                         for any number.

Exit status:
  0  after the success line
  1  after a failure line
  2  --jobs is not a whole number from 1 to 256 (the usage line, on
     standard error)
)";

}  // namespace

std::string_view helpText(std::string_view mode) {
    if (mode.empty()) return kProgramHelp;
    if (mode == "session") return kSessionHelp;
    if (mode == "scan") return kScanHelp;
    if (mode == "render") return kRenderHelp;
    return {};
}

bool asksForHelp(const std::vector<std::string>& args) {
    static constexpr std::string_view kValued[] = {"--format", "--path", "--request", "--jobs", "--timeout",
                                                   "--cache"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return true;
        if (std::find(std::begin(kValued), std::end(kValued), args[i]) != std::end(kValued)) ++i;
    }
    return false;
}

}  // namespace vell
