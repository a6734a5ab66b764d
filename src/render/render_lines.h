#pragma once

#include <cstdint>
#include <string>

#include "protocol/protocol_writer.h"

// The lines a render writes on standard output. None carries an "id": a
// render answers one request, the file named on its command line.
namespace vell {

// Why a render ended early: the code and message of its failure line.
struct RenderFailure {
    std::string code;
    std::string message;
};

// Fill `failure` and return false, so that a failing step ends in one line.
bool invalidRequest(RenderFailure& failure, std::string message);
bool loadFailed(RenderFailure& failure, std::string message);

// {"code":code,"message":message,"ok":false}
void fail(ProtocolWriter& writer, const std::string& code, const std::string& message);
// {"event":"progress","fraction":fraction}
void writeProgress(ProtocolWriter& writer, double fraction);
// {"frames":frames,"ok":true}
void writeRenderDone(ProtocolWriter& writer, std::int64_t frames);

}  // namespace vell
