#include "app/folder_scan.h"

#include <sched.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bundle_scan_children.h"
#include "app/scan_cache.h"
#include "vst3/bundle_search.h"
#include "protocol/protocol_writer.h"

namespace vell {
namespace {

using nlohmann::json;

std::size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool isScanFailureLine(const json& line) {
    const auto ok = line.find("ok");
    const auto code = line.find("code");
    const auto message = line.find("message");
    return ok != line.end() && *ok == false && code != line.end() && code->is_string() &&
           message != line.end() && message->is_string();
}

// The child's result line: the last whole line of its output that is a
// scan's success or failure line, so that what a plug-in prints to standard
// output itself does not hide it.
std::optional<json> resultLine(const std::string& output) {
    std::optional<json> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (lines.eof()) break;  // an unfinished last line is no result
        json parsed = json::parse(line, nullptr, false);
        if (isScanSuccessLine(parsed) || (parsed.is_object() && isScanFailureLine(parsed))) {
            found = std::move(parsed);
        }
    }
    return found;
}

std::string seconds(std::chrono::milliseconds time) {
    std::ostringstream text;
    text << static_cast<double>(time.count()) / 1000.0;
    return text.str();
}

// The line for one bundle whose child ended without a result of its own.
json failureLine(const std::string& bundle, const ChildScanResult& result,
                 const FolderScanOptions& options, std::size_t outputLimit) {
    const std::string scanOf = "the scan of \"" + bundle + "\" ";
    json line = {{"ok", false}, {"path", bundle}};
    if (!result.startError.empty()) {
        line["code"] = "scan-failed";
        line["message"] = result.startError;
    } else if (result.timedOut) {
        line["code"] = "timeout";
        line["message"] = scanOf + "did not finish within " + seconds(options.timeLimit) + " s";
        line["timeoutSeconds"] = static_cast<double>(options.timeLimit.count()) / 1000.0;
    } else if (result.outputTooLarge) {
        line["code"] = "scan-failed";
        line["message"] = scanOf + "wrote more than " + std::to_string(outputLimit) + " bytes";
    } else if (result.signal != 0) {
        line["code"] = "crashed";
        line["message"] = scanOf + "ended with signal " + std::to_string(result.signal) + " (" +
                          strsignal(result.signal) + ")";
        line["signal"] = result.signal;
    } else {
        line["code"] = "scan-failed";
        line["message"] = scanOf + "ended with status " + std::to_string(result.exitStatus) +
                          " without a result";
    }
    return line;
}

}  // namespace

int runFolderScan(const FolderScanOptions& options, ProtocolWriter& writer) {
    const std::vector<std::string> bundles = findVst3Bundles(options.folders);
    ScanCache cache;
    if (!options.cacheFile.empty()) cache.load(options.cacheFile);

    std::vector<std::optional<json>> lines(bundles.size());
    std::vector<ModuleStamp> stamps(bundles.size());
    std::vector<bool> stamped(bundles.size(), false);
    std::vector<std::string> toScan;
    std::vector<std::size_t> scanIndex;  // toScan position -> bundle index
    std::size_t cached = 0;
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        stamped[i] = !options.cacheFile.empty() && stampModule(bundles[i], options.details, stamps[i]);
        const json* hit = stamped[i] ? cache.find(bundles[i], stamps[i]) : nullptr;
        if (hit != nullptr) {
            lines[i] = *hit;
            (*lines[i])["path"] = bundles[i];
            ++cached;
        } else {
            toScan.push_back(bundles[i]);
            scanIndex.push_back(i);
        }
    }

    std::size_t failed = 0;
    std::size_t plugins = 0;
    std::size_t written = 0;
    // Lines go out in path order, each as soon as every earlier one is known.
    const auto writeReady = [&] {
        for (; written < lines.size() && lines[written]; ++written) {
            // Every line here is a success line or has "ok" false.
            const json& line = *lines[written];
            if (line["ok"] == true) {
                plugins += line["plugins"].size();
            } else {
                ++failed;
            }
            writer.writeLine(line);
        }
    };
    writeReady();

    ChildScanOptions children;
    children.executable = ownExecutable();
    children.arguments = {"--format", "vst3"};
    if (options.details) children.arguments.push_back("--details");
    children.timeLimit = options.timeLimit;
    children.jobs = std::min(usableCores(), std::max<std::size_t>(toScan.size(), 1));
    runChildScans(toScan, children, [&](std::size_t position, ChildScanResult&& result) {
        const std::size_t index = scanIndex[position];
        const std::string& bundle = bundles[index];
        std::optional<json> line = resultLine(result.output);
        if (line) {
            (*line)["path"] = bundle;
            if ((*line)["ok"] == true && stamped[index]) cache.store(bundle, stamps[index], *line);
        } else {
            line = failureLine(bundle, result, options, children.outputLimit);
        }
        lines[index] = std::move(line);
        writeReady();
    });

    json summary = {{"bundles", bundles.size()}, {"cached", cached}, {"failed", failed}, {"plugins", plugins}};
    if (!options.cacheFile.empty()) {
        cache.forgetMissing();
        if (std::string error; !cache.save(options.cacheFile, error)) summary["cacheError"] = error;
    }
    writer.writeLine({{"ok", true}, {"summary", summary}});
    return 0;
}

}  // namespace vell
