#include "vst3/hosting/class_info.h"

#include <algorithm>

#include "vst3/hosting/string_convert.h"

namespace vell::vst3 {
namespace {

template <std::size_t N>
std::string field(const char (&text)[N]) {
    return StringConvert::fromField(text, N);
}

template <std::size_t N>
std::string field(const Steinberg::char16 (&text)[N]) {
    return StringConvert::convert(text, N);
}

}  // namespace

ClassInfo::ClassInfo(const Steinberg::PClassInfo& info)
    : id_(info.cid),
      cardinality_(info.cardinality),
      category_(field(info.category)),
      name_(field(info.name)) {}

ClassInfo::ClassInfo(const Steinberg::PClassInfo2& info) : ClassInfo(info, Extended{}) {}

ClassInfo::ClassInfo(const Steinberg::PClassInfoW& info) : ClassInfo(info, Extended{}) {}

template <class Info>
ClassInfo::ClassInfo(const Info& info, Extended)
    : id_(info.cid),
      cardinality_(info.cardinality),
      category_(field(info.category)),
      name_(field(info.name)),
      vendor_(field(info.vendor)),
      version_(field(info.version)),
      sdkVersion_(field(info.sdkVersion)),
      classFlags_(info.classFlags) {
    setSubCategories(field(info.subCategories));
}

void ClassInfo::setSubCategories(const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t bar = std::min(text.find('|', start), text.size());
        if (bar > start) subCategories_.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
}

}  // namespace vell::vst3
