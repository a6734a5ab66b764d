// The plug-in factory every bundle of this project exports: a fixed table of
// classes, each with a function that creates a new object.
#pragma once

#include <span>

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/base/smartpointer.h"
#include "test_plugins.h"

namespace vell::testplugins {

struct FactoryClass {
    const ClassInfo* info;
    // Returns a new object holding one reference, or null.
    Steinberg::FUnknown* (*create)(const void* context);
    const void* context;
};

struct FactoryDescription {
    const char* vendor;
    const char* url;
    const char* email;
    std::span<const FactoryClass> classes;
};

// Defined once in every bundle: the classes it offers, in factory order.
extern const FactoryDescription kBundleFactory;

// The bundle's factory (IPluginFactory, 2 and 3), with a new reference for
// the caller. It lives as long as the module.
Steinberg::IPluginFactory* acquirePluginFactory();

// The context the host last gave the factory through setHostContext, or null.
// Any thread.
Steinberg::IPtr<Steinberg::FUnknown> factoryHostContext();

}  // namespace vell::testplugins
