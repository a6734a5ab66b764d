/*
 * Converts between byte vectors and Base64 text. Encoding takes whole groups of three bytes and
 * then pads a remainder of one or two; decoding pushes six bits per character through an
 * accumulator and emits a byte once eight are pending. The ranges in sextetOf must mirror the
 * order of kAlphabet, or the two directions stop matching.
 */
#include "protocol/base64.h"

namespace vell {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextetOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        text += kAlphabet[b0 >> 2];
        text += kAlphabet[((b0 & 3u) << 4) | (b1 >> 4)];
        text += kAlphabet[((b1 & 15u) << 2) | (b2 >> 6)];
        text += kAlphabet[b2 & 63u];
    }
    const std::size_t left = bytes.size() - i;
    if (left == 1) {
        const unsigned b0 = bytes[i];
        text += kAlphabet[b0 >> 2];
        text += kAlphabet[(b0 & 3u) << 4];
        text += "==";
    } else if (left == 2) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1];
        text += kAlphabet[b0 >> 2];
        text += kAlphabet[((b0 & 3u) << 4) | (b1 >> 4)];
        text += kAlphabet[(b1 & 15u) << 2];
        text += '=';
    }
    return text;
}

bool base64Decode(const std::string& text, std::vector<std::uint8_t>& out) {
    out.clear();
    unsigned accumulator = 0;
    int pendingBits = 0;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
        const int sextet = sextetOf(c);
        if (sextet < 0) return false;
        accumulator = (accumulator << 6) | static_cast<unsigned>(sextet);
        pendingBits += 6;
        if (pendingBits >= 8) {
            pendingBits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> pendingBits));
            // Keeps only the bits not yet emitted. For "TQ==", 19 and 16 give 1232 in 12 bits;
            // 1232 >> 4 is 77, and the low four bits stay pending.
            accumulator &= (1u << pendingBits) - 1u;
        }
    }
    return true;
}

}  // namespace vell
