#include "render/render_lines.h"

#include <utility>

namespace vell {

bool invalidRequest(RenderFailure& failure, std::string message) {
    failure.code = "invalid";
    failure.message = std::move(message);
    return false;
}

bool loadFailed(RenderFailure& failure, std::string message) {
    failure.code = "load-failed";
    failure.message = std::move(message);
    return false;
}

void fail(ProtocolWriter& writer, const std::string& code, const std::string& message) {
    writer.writeLine({{"code", code}, {"message", message}, {"ok", false}});
}

void writeProgress(ProtocolWriter& writer, double fraction) {
    writer.writeLine({{"event", "progress"}, {"fraction", fraction}});
}

void writeRenderDone(ProtocolWriter& writer, std::int64_t frames) {
    writer.writeLine({{"frames", frames}, {"ok", true}});
}

}  // namespace vell
