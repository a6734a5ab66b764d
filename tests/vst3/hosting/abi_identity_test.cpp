// The identity of every interface the host implements or calls: the 16 bytes
// of its id and the vtable slot of each method. Plug-ins are compiled
// against their own copy of the interface headers, so a header that moved a
// method or changed an id would make the host call the wrong function of
// every plug-in; these tables hold the values the binary interface fixes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstpluginterfacesupport.h>
#include <pluginterfaces/vst/ivstunits.h>

#include "vst3/hosting/uid.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

struct IdCase {
    const char* name;
    const TUID& id;
    const char* bytes;  // the four id words, in memory order on this platform
};

TEST(AbiIdentity, InterfaceIdsAreTheirWordsInBigEndianOrder) {
    const IdCase cases[] = {
        {"FUnknown", INLINE_UID_OF(FUnknown), "0000000000000000C000000000000046"},
        {"IPluginBase", INLINE_UID_OF(IPluginBase), "22888DDB156E45AE8358B34808190625"},
        {"IPluginFactory", INLINE_UID_OF(IPluginFactory), "7A4D811C52114A1FAED9D2EE0B43BF9F"},
        {"IPluginFactory2", INLINE_UID_OF(IPluginFactory2), "0007B650F24B4C0BA464EDB9F00B2ABB"},
        {"IPluginFactory3", INLINE_UID_OF(IPluginFactory3), "4555A2ABC1234E579B12291036878931"},
        {"IBStream", INLINE_UID_OF(IBStream), "C3BF6EA2309947529B6BF9901EE33E9B"},
        {"IPlugView", INLINE_UID_OF(IPlugView), "5BC32507D06049EAA6151B522B755B29"},
        {"IPlugFrame", INLINE_UID_OF(IPlugFrame), "367FAF01AFA946938D4DA2A0ED0882A3"},
        {"Linux::IEventHandler", INLINE_UID_OF(Linux::IEventHandler), "561E65C913A0496F813A2C35654D7983"},
        {"Linux::ITimerHandler", INLINE_UID_OF(Linux::ITimerHandler), "10BDD94F41424774821FAD8FECA72CA9"},
        {"Linux::IRunLoop", INLINE_UID_OF(Linux::IRunLoop), "18C3536697764F1A9C5B83857A871389"},
        {"IComponent", INLINE_UID_OF(IComponent), "E831FF31F2D54301928EBBEE25697802"},
        {"IAudioProcessor", INLINE_UID_OF(IAudioProcessor), "42043F99B7DA453CA569E79D9AAEC33D"},
        {"IEditController", INLINE_UID_OF(IEditController), "DCD7BBE37742448DA874AACC979C759E"},
        {"IMidiMapping", INLINE_UID_OF(IMidiMapping), "DF0FF9F749B74669B63AB7327ADBF5E5"},
        {"IComponentHandler", INLINE_UID_OF(IComponentHandler), "93A0BEA30BD045DB8E890B0CC1E46AC6"},
        {"IComponentHandler2", INLINE_UID_OF(IComponentHandler2), "F040B4B3A36045ECABCDC045B4D5A2CC"},
        {"IConnectionPoint", INLINE_UID_OF(IConnectionPoint), "70A4156F6E6E4026989148BFAA60D8D1"},
        {"IMessage", INLINE_UID_OF(IMessage), "936F033BC6C047DBBB0882F813C1E613"},
        {"IAttributeList", INLINE_UID_OF(IAttributeList), "1E5F0AEBCC7F4533A254401138AD5EE4"},
        {"IHostApplication", INLINE_UID_OF(IHostApplication), "58E595CCDB2D49698B6AAF8C36A664E5"},
        {"IPlugInterfaceSupport", INLINE_UID_OF(IPlugInterfaceSupport), "4FB58B9E9EAA4E0FAB361C1CCCB56FEA"},
        {"IParameterChanges", INLINE_UID_OF(IParameterChanges), "A47796630BB64A56B44384A8466FEB9D"},
        {"IParamValueQueue", INLINE_UID_OF(IParamValueQueue), "01263A18ED074F6F98C9D3564686F9BA"},
        {"IEventList", INLINE_UID_OF(IEventList), "3A2C4214346349FEB2C4F397B9695A44"},
        {"IUnitInfo", INLINE_UID_OF(IUnitInfo), "3D4BD6B5913A4FD2A886E768A5EB92C1"},
    };
    for (const IdCase& c : cases) {
        EXPECT_EQ(vst3::UID(c.id).toString(false), c.bytes) << c.name;
    }
}

// The vtable slot a pointer to a virtual member names. Under the Itanium C++
// ABI such a pointer is two words; on x86_64 the first holds one plus the
// method's byte offset in the vtable, on ARM it holds the offset and the
// second word's low bit marks it virtual.
template <class Method>
long slotOf(Method method) {
    static_assert(sizeof(Method) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t words[2];
    std::memcpy(words, &method, sizeof words);
#if defined(__aarch64__) || defined(__arm__)
    if ((words[1] & 1u) == 0) return -1;
    return static_cast<long>(words[0] / sizeof(void*));
#else
    if (words[0] % sizeof(void*) != 1 || words[1] != 0) return -1;
    return static_cast<long>((words[0] - 1) / sizeof(void*));
#endif
}

struct SlotCase {
    const char* method;
    long slot;
    long expected;
};

#define VELL_SLOT(Interface, method, expected) \
    SlotCase { #Interface "::" #method, slotOf(&Interface::method), expected }

TEST(AbiIdentity, MethodsSitInTheirVtableSlots) {
    const SlotCase cases[] = {
        VELL_SLOT(FUnknown, queryInterface, 0),
        VELL_SLOT(FUnknown, addRef, 1),
        VELL_SLOT(FUnknown, release, 2),

        VELL_SLOT(IPluginBase, initialize, 3),
        VELL_SLOT(IPluginBase, terminate, 4),

        VELL_SLOT(IPluginFactory, getFactoryInfo, 3),
        VELL_SLOT(IPluginFactory, countClasses, 4),
        VELL_SLOT(IPluginFactory, getClassInfo, 5),
        VELL_SLOT(IPluginFactory, createInstance, 6),
        VELL_SLOT(IPluginFactory2, getClassInfo2, 7),
        VELL_SLOT(IPluginFactory3, getClassInfoUnicode, 8),
        VELL_SLOT(IPluginFactory3, setHostContext, 9),

        VELL_SLOT(IComponent, getControllerClassId, 5),
        VELL_SLOT(IComponent, setIoMode, 6),
        VELL_SLOT(IComponent, getBusCount, 7),
        VELL_SLOT(IComponent, getBusInfo, 8),
        VELL_SLOT(IComponent, getRoutingInfo, 9),
        VELL_SLOT(IComponent, activateBus, 10),
        VELL_SLOT(IComponent, setActive, 11),
        VELL_SLOT(IComponent, setState, 12),
        VELL_SLOT(IComponent, getState, 13),

        VELL_SLOT(IAudioProcessor, setBusArrangements, 3),
        VELL_SLOT(IAudioProcessor, getBusArrangement, 4),
        VELL_SLOT(IAudioProcessor, canProcessSampleSize, 5),
        VELL_SLOT(IAudioProcessor, getLatencySamples, 6),
        VELL_SLOT(IAudioProcessor, setupProcessing, 7),
        VELL_SLOT(IAudioProcessor, setProcessing, 8),
        VELL_SLOT(IAudioProcessor, process, 9),
        VELL_SLOT(IAudioProcessor, getTailSamples, 10),

        VELL_SLOT(IEditController, setComponentState, 5),
        VELL_SLOT(IEditController, setState, 6),
        VELL_SLOT(IEditController, getState, 7),
        VELL_SLOT(IEditController, getParameterCount, 8),
        VELL_SLOT(IEditController, getParameterInfo, 9),
        VELL_SLOT(IEditController, getParamStringByValue, 10),
        VELL_SLOT(IEditController, getParamValueByString, 11),
        VELL_SLOT(IEditController, normalizedParamToPlain, 12),
        VELL_SLOT(IEditController, plainParamToNormalized, 13),
        VELL_SLOT(IEditController, getParamNormalized, 14),
        VELL_SLOT(IEditController, setParamNormalized, 15),
        VELL_SLOT(IEditController, setComponentHandler, 16),
        VELL_SLOT(IEditController, createView, 17),

        VELL_SLOT(IMidiMapping, getMidiControllerAssignment, 3),

        VELL_SLOT(IUnitInfo, getUnitCount, 3),
        VELL_SLOT(IUnitInfo, getUnitInfo, 4),
        VELL_SLOT(IUnitInfo, getProgramListCount, 5),
        VELL_SLOT(IUnitInfo, getProgramListInfo, 6),
        VELL_SLOT(IUnitInfo, getProgramName, 7),
        VELL_SLOT(IUnitInfo, getProgramInfo, 8),
        VELL_SLOT(IUnitInfo, hasProgramPitchNames, 9),
        VELL_SLOT(IUnitInfo, getProgramPitchName, 10),
        VELL_SLOT(IUnitInfo, getSelectedUnit, 11),
        VELL_SLOT(IUnitInfo, selectUnit, 12),
        VELL_SLOT(IUnitInfo, getUnitByBus, 13),
        VELL_SLOT(IUnitInfo, setUnitProgramData, 14),

        VELL_SLOT(IComponentHandler, beginEdit, 3),
        VELL_SLOT(IComponentHandler, performEdit, 4),
        VELL_SLOT(IComponentHandler, endEdit, 5),
        VELL_SLOT(IComponentHandler, restartComponent, 6),
        VELL_SLOT(IComponentHandler2, setDirty, 3),
        VELL_SLOT(IComponentHandler2, requestOpenEditor, 4),
        VELL_SLOT(IComponentHandler2, startGroupEdit, 5),
        VELL_SLOT(IComponentHandler2, finishGroupEdit, 6),

        VELL_SLOT(IConnectionPoint, connect, 3),
        VELL_SLOT(IConnectionPoint, disconnect, 4),
        VELL_SLOT(IConnectionPoint, notify, 5),
        VELL_SLOT(IMessage, getMessageID, 3),
        VELL_SLOT(IMessage, setMessageID, 4),
        VELL_SLOT(IMessage, getAttributes, 5),
        VELL_SLOT(IAttributeList, setInt, 3),
        VELL_SLOT(IAttributeList, getInt, 4),
        VELL_SLOT(IAttributeList, setFloat, 5),
        VELL_SLOT(IAttributeList, getFloat, 6),
        VELL_SLOT(IAttributeList, setString, 7),
        VELL_SLOT(IAttributeList, getString, 8),
        VELL_SLOT(IAttributeList, setBinary, 9),
        VELL_SLOT(IAttributeList, getBinary, 10),
        VELL_SLOT(IHostApplication, getName, 3),
        VELL_SLOT(IHostApplication, createInstance, 4),
        VELL_SLOT(IPlugInterfaceSupport, isPlugInterfaceSupported, 3),

        VELL_SLOT(IBStream, read, 3),
        VELL_SLOT(IBStream, write, 4),
        VELL_SLOT(IBStream, seek, 5),
        VELL_SLOT(IBStream, tell, 6),

        VELL_SLOT(IParameterChanges, getParameterCount, 3),
        VELL_SLOT(IParameterChanges, getParameterData, 4),
        VELL_SLOT(IParameterChanges, addParameterData, 5),
        VELL_SLOT(IParamValueQueue, getParameterId, 3),
        VELL_SLOT(IParamValueQueue, getPointCount, 4),
        VELL_SLOT(IParamValueQueue, getPoint, 5),
        VELL_SLOT(IParamValueQueue, addPoint, 6),
        VELL_SLOT(IEventList, getEventCount, 3),
        VELL_SLOT(IEventList, getEvent, 4),
        VELL_SLOT(IEventList, addEvent, 5),

        VELL_SLOT(IPlugView, isPlatformTypeSupported, 3),
        VELL_SLOT(IPlugView, attached, 4),
        VELL_SLOT(IPlugView, removed, 5),
        VELL_SLOT(IPlugView, onWheel, 6),
        VELL_SLOT(IPlugView, onKeyDown, 7),
        VELL_SLOT(IPlugView, onKeyUp, 8),
        VELL_SLOT(IPlugView, getSize, 9),
        VELL_SLOT(IPlugView, onSize, 10),
        VELL_SLOT(IPlugView, onFocus, 11),
        VELL_SLOT(IPlugView, setFrame, 12),
        VELL_SLOT(IPlugView, canResize, 13),
        VELL_SLOT(IPlugView, checkSizeConstraint, 14),
        VELL_SLOT(IPlugFrame, resizeView, 3),

        VELL_SLOT(Linux::IEventHandler, onFDIsSet, 3),
        VELL_SLOT(Linux::ITimerHandler, onTimer, 3),
        VELL_SLOT(Linux::IRunLoop, registerEventHandler, 3),
        VELL_SLOT(Linux::IRunLoop, unregisterEventHandler, 4),
        VELL_SLOT(Linux::IRunLoop, registerTimer, 5),
        VELL_SLOT(Linux::IRunLoop, unregisterTimer, 6),
    };
    for (const SlotCase& c : cases) {
        EXPECT_EQ(c.slot, c.expected) << c.method;
    }
}

#undef VELL_SLOT

}  // namespace
}  // namespace vell::test
