#include "render/render_lines.h"
#include "protocol/wire_errors.h"

#include <utility>

namespace vell {

bool invalidRequest(RenderFailure& failure, std::string message) {
    failure.code = wire::code::kInvalid;
    failure.message = std::move(message);
    return false;
}

bool loadFailed(RenderFailure& failure, std::string message) {
    failure.code = wire::code::kLoadFailed;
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
