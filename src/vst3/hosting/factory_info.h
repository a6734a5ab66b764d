/*
 * Holds a factory's texts and flags as a read-only value that no longer depends on the raw record.
 */
#pragma once

#include <string>

#include <pluginterfaces/base/ipluginbase.h>

namespace vell::vst3 {

// What a plug-in factory says about its maker.
class FactoryInfo {
public:
    // Empty texts and zero flags, which PluginFactory::info returns when the factory's query
    // fails.
    FactoryInfo() = default;
    explicit FactoryInfo(const Steinberg::PFactoryInfo& info);

    const std::string& vendor() const { return vendor_; }
    const std::string& url() const { return url_; }
    const std::string& email() const { return email_; }
    Steinberg::int32 flags() const { return flags_; }

private:
    std::string vendor_, url_, email_;
    Steinberg::int32 flags_ = 0;
};

}  // namespace vell::vst3
