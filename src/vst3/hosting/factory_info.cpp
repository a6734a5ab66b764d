/*
 * Copies a raw factory record into strings, passing each text field's size along with it, and
 * keeps the flags unchanged.
 */
#include "vst3/hosting/factory_info.h"

#include "vst3/hosting/string_convert.h"

namespace vell::vst3 {

FactoryInfo::FactoryInfo(const Steinberg::PFactoryInfo& info)
    : vendor_(StringConvert::fromField(info.vendor, sizeof info.vendor)),
      url_(StringConvert::fromField(info.url, sizeof info.url)),
      email_(StringConvert::fromField(info.email, sizeof info.email)),
      flags_(info.flags) {}

}  // namespace vell::vst3
