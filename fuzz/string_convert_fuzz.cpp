// Text crossing the plug-in boundary: UTF-16 a plug-in hands back (names,
// titles, units) of any content, and UTF-8 from requests going the other
// way into fixed String128 fields.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vst3/hosting/string_convert.h"
#include "valid_utf8.h"

namespace {

using vell::fuzz::check;
using vell::fuzz::validUtf8;
namespace convert = vell::vst3::StringConvert;

bool wellFormedUtf16(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input as UTF-16 code units from a plug-in.
    std::u16string units(size / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    const std::string utf8 = convert::convert(units);
    check(validUtf8(utf8), "plug-in text always becomes valid UTF-8");
    if (wellFormedUtf16(units)) {
        check(convert::convert(utf8) == units, "well-formed UTF-16 survives the round trip");
    }

    // A fixed field: reading stops at the first NUL or the field's end,
    // never past it, whether or not the plug-in terminated the text.
    Steinberg::Vst::String128 field;
    const std::size_t copied = std::min<std::size_t>(units.size(), 128);
    std::copy_n(units.begin(), copied, field);
    const std::size_t end = static_cast<std::size_t>(
        std::find(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(copied), u'\0') -
        units.begin());
    check(convert::convert(field, copied) == convert::convert(units.substr(0, end)),
          "a field reads up to its first NUL or its end");

    // The input as UTF-8 from a request, into a String128.
    const std::string text = vell::fuzz::asText(data, size);
    const std::u16string wide = convert::convert(text);
    check(wellFormedUtf16(wide), "request text always becomes well-formed UTF-16");
    if (validUtf8(text)) check(convert::convert(wide) == text, "valid UTF-8 survives the round trip");
    Steinberg::Vst::String128 out;
    std::fill(std::begin(out), std::end(out), u'\x7777');
    if (convert::convert(text, out)) {
        check(wide.size() < 128 && std::u16string(out, wide.size()) == wide && out[wide.size()] == 0,
              "a fitting text is copied and terminated");
    } else {
        check(wide.size() >= 128 && out[0] == 0, "a text that does not fit leaves an empty field");
    }
    return 0;
}
