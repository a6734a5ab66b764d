#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <pluginterfaces/vst/vsttypes.h>

// UTF-16 (the plug-in side's strings) to and from UTF-8 (everything else).
// Characters outside the Basic Multilingual Plane travel as surrogate pairs
// and are combined; a lone surrogate or a malformed UTF-8 sequence becomes
// U+FFFD. Nothing here throws.
namespace vell::vst3::StringConvert {

std::string convert(std::u16string_view utf16);
// Up to the first NUL or `maxUnits` code units, whichever comes first, as a
// fixed-size field such as String128 is read.
std::string convert(const Steinberg::char16* text, std::size_t maxUnits);
std::u16string convert(std::string_view utf8);

// Writes the NUL-terminated text into a String128; false (and an empty
// string) when it needs 128 code units or more.
bool convert(std::string_view utf8, Steinberg::Vst::String128 out);

// A char8 field of a fixed size: up to the first NUL or the field's end.
std::string fromField(const char* field, std::size_t size);

}  // namespace vell::vst3::StringConvert
