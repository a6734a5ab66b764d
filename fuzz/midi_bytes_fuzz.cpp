// MIDI byte lists: every JSON value the input holds, and a list built from
// the raw bytes, against the rule for channel voice messages.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "protocol/midi_bytes.h"

namespace {

using vell::fuzz::check;
using Json = nlohmann::json;

// The accepted shape, stated independently of the parser: one to three
// integers in 0..255, a channel voice status, data bytes below 0x80 and the
// length the status asks for.
bool expectValid(const Json& value) {
    if (!value.is_array() || value.empty() || value.size() > 3) return false;
    for (const Json& element : value) {
        if (!element.is_number_integer()) return false;
        if (element.is_number_unsigned() ? element.get<std::uint64_t>() > 255
                                         : element.get<std::int64_t>() < 0 ||
                                               element.get<std::int64_t>() > 255) {
            return false;
        }
    }
    const auto status = value[0].get<std::int64_t>();
    if (status < 0x80 || status > 0xEF) return false;
    for (std::size_t i = 1; i < value.size(); ++i) {
        if (value[i].get<std::int64_t>() >= 0x80) return false;
    }
    return value.size() == ((status & 0xE0) == 0xC0 ? 2u : 3u);
}

void checkOne(const Json& value) {
    const vell::MidiMessage untouched{{0x12, 0x34, 0x56}, 1, 77};
    vell::MidiMessage message = untouched;
    const bool parsed = vell::parseMidiBytes(value, message);
    check(parsed == expectValid(value), "parseMidiBytes accepts exactly the channel voice messages");
    if (!parsed) {
        check(message.bytes == untouched.bytes && message.size == untouched.size &&
                  message.sampleOffset == untouched.sampleOffset,
              "a rejected list leaves the message untouched");
        return;
    }
    check(message.size == value.size() && message.sampleOffset == 0, "count and offset are set");
    for (std::size_t i = 0; i < message.bytes.size(); ++i) {
        const std::int64_t want = i < value.size() ? value[i].get<std::int64_t>() : 0;
        check(message.bytes[i] == want, "bytes are stored in order, zero past the count");
    }
}

// Every value in the document, depth first, up to a bound that keeps a huge
// document from dominating the run.
void checkAll(const Json& value, int& budget) {
    if (budget-- <= 0) return;
    checkOne(value);
    if (value.is_structured()) {
        for (const Json& child : value) checkAll(child, budget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json document = Json::parse(data, data + size, nullptr, false);
    int budget = 4096;
    if (!document.is_discarded()) checkAll(document, budget);

    // The raw bytes as a list, so that short inputs reach valid messages at
    // once; a leading byte with the top bit set makes the second one negative.
    if (size >= 1 && size <= 4) {
        Json list = Json::array();
        for (std::size_t i = 0; i < size; ++i) list.push_back(data[i]);
        checkOne(list);
        if (size >= 2 && data[0] >= 0x80) {
            list[1] = -static_cast<int>(data[1]);
            checkOne(list);
        }
    }
    return 0;
}
