// Base64: decoding arbitrary text against a bit-by-bit model, and the
// encode/decode round trip of arbitrary bytes.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "protocol/base64.h"

namespace {

constexpr std::string_view kAlphabetText =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The decoder's rule written out the slow way: collect six bits per
// alphabet character until an invalid one, then cut whole bytes.
bool modelDecode(const std::string& text, std::vector<std::uint8_t>& out) {
    std::vector<bool> bits;
    bool valid = true;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
        const std::size_t value = kAlphabetText.find(c);
        if (value == std::string_view::npos) {
            valid = false;
            break;
        }
        for (int bit = 5; bit >= 0; --bit) bits.push_back(((value >> bit) & 1u) != 0);
    }
    out.clear();
    for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) {
        unsigned byte = 0;
        for (std::size_t k = 0; k < 8; ++k) byte = (byte << 1) | (bits[i + k] ? 1u : 0u);
        out.push_back(static_cast<std::uint8_t>(byte));
    }
    return valid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vell::fuzz::check;
    const std::string text = vell::fuzz::asText(data, size);

    std::vector<std::uint8_t> decoded{1, 2, 3};  // must be cleared by the decoder
    std::vector<std::uint8_t> expected;
    const bool valid = vell::base64Decode(text, decoded);
    check(valid == modelDecode(text, expected), "decode accepts exactly the model's texts");
    check(decoded == expected, "decode yields the model's bytes, also up to an invalid character");

    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::string encoded = vell::base64Encode(bytes);
    check(encoded.size() == (size + 2) / 3 * 4, "encoded length is four per started triple");
    check(encoded.find_first_not_of(std::string(kAlphabetText) + "=") == std::string::npos,
          "encoding uses the alphabet and padding only");
    std::vector<std::uint8_t> back;
    check(vell::base64Decode(encoded, back) && back == bytes, "encode then decode gives the bytes");
    return 0;
}
