#pragma once

#include <string>
#include <vector>

#include <pluginterfaces/base/ipluginbase.h>

#include "vst3/hosting/uid.h"

namespace vell::vst3 {

// One class of a plug-in factory, from whichever class-info structure the
// factory answered. Fields that structure lacks stay empty or zero; in
// particular an empty vendor is left empty (callers that want the factory's
// vendor in its place ask for it themselves).
class ClassInfo {
public:
    ClassInfo() = default;
    explicit ClassInfo(const Steinberg::PClassInfo& info);
    explicit ClassInfo(const Steinberg::PClassInfo2& info);
    explicit ClassInfo(const Steinberg::PClassInfoW& info);

    const UID& ID() const { return id_; }
    Steinberg::int32 cardinality() const { return cardinality_; }
    const std::string& category() const { return category_; }
    const std::string& name() const { return name_; }
    const std::string& vendor() const { return vendor_; }
    const std::string& version() const { return version_; }
    const std::string& sdkVersion() const { return sdkVersion_; }
    // The sub-category text split at "|", empty pieces dropped.
    const std::vector<std::string>& subCategories() const { return subCategories_; }
    Steinberg::uint32 classFlags() const { return classFlags_; }

private:
    // PClassInfo2 and PClassInfoW share their field names; only the
    // character type of some fields differs.
    struct Extended {};
    template <class Info>
    ClassInfo(const Info& info, Extended);

    void setSubCategories(const std::string& text);

    UID id_;
    Steinberg::int32 cardinality_ = 0;
    std::string category_, name_, vendor_, version_, sdkVersion_;
    std::vector<std::string> subCategories_;
    Steinberg::uint32 classFlags_ = 0;
};

}  // namespace vell::vst3
