#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace vell {

// Serialises a JSON value as one compact line: no spaces, raw UTF-8, invalid
// UTF-8 replaced by U+FFFD, keys in sorted order, no trailing newline.
std::string serializeLine(const nlohmann::json& value);

// The one writer of a mode's standard output. Any thread may call it: the
// mutex makes every line atomic with respect to the writer's other lines,
// and each line is flushed as soon as it is written.
class ProtocolWriter {
public:
    ProtocolWriter() = default;
    ProtocolWriter(const ProtocolWriter&) = delete;
    ProtocolWriter& operator=(const ProtocolWriter&) = delete;

    // {"id":id,"ok":true,"result":result}
    void ok(std::int64_t id, const nlohmann::json& result);
    // {"code":code,"id":id,"message":message,"ok":false}
    void fail(std::int64_t id, const std::string& code, const std::string& message);
    // The same line with "detail" (what a library said of the failure) when
    // it is not empty: {"code":code,"detail":detail,"id":id,"message":message,"ok":false}
    void fail(std::int64_t id, const std::string& code, const std::string& message,
              const std::string& detail);
    // The payload's members with "event" set to the name; a payload that is
    // not an object is dropped.
    void event(const std::string& name, const nlohmann::json& payload);
    void writeLine(const nlohmann::json& line);

private:
    std::mutex mutex;
};

}  // namespace vell
