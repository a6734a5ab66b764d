#include "protocol/protocol_writer.h"

#include <cstdio>

#include "protocol/protocol_output.h"

namespace vell {

std::string serializeLine(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ProtocolWriter::ok(std::int64_t id, const nlohmann::json& result) {
    writeLine({{"id", id}, {"ok", true}, {"result", result}});
}

void ProtocolWriter::fail(std::int64_t id, const std::string& code, const std::string& message) {
    writeLine({{"code", code}, {"id", id}, {"message", message}, {"ok", false}});
}

void ProtocolWriter::fail(std::int64_t id, const std::string& code, const std::string& message,
                          const std::string& detail) {
    if (detail.empty()) return fail(id, code, message);
    writeLine({{"code", code}, {"detail", detail}, {"id", id}, {"message", message}, {"ok", false}});
}

void ProtocolWriter::event(const std::string& name, const nlohmann::json& payload) {
    nlohmann::json line = payload.is_object() ? payload : nlohmann::json::object();
    line["event"] = name;
    writeLine(line);
}

void ProtocolWriter::writeLine(const nlohmann::json& line) {
    // Serialise before locking: only the write itself is serialised between threads.
    const std::string text = serializeLine(line);
    std::FILE* stream = protocolStream();
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace vell
