// The edit controller half of every test class: parameters from the
// profile, an optional MIDI mapping and unit layout, commands that call back
// into the host's component handler, and a report in its state.
#pragma once

#include <atomic>
#include <string>

#include "core/class_profile.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "public.sdk/source/vst/vsteditcontroller.h"

namespace vell::testplugins {

// What the editor views of one controller did. The views run on the host's
// UI thread while getState may run on another, hence relaxed atomics: each
// counter is read on its own.
struct EditorStats {
    std::atomic<std::uint32_t> views{0};
    std::atomic<std::uint32_t> attached{0};
    std::atomic<std::uint32_t> attachFailures{0};
    std::atomic<std::uint32_t> removed{0};
    std::atomic<std::uint32_t> timerCalls{0};
    std::atomic<std::uint32_t> fdCalls{0};
    std::atomic<std::uint32_t> draws{0};
    std::atomic<std::uint32_t> resizeRequests{0};
    std::atomic<std::int32_t> resizeResult{0};
    std::atomic<std::uint32_t> sizeChanges{0};
    std::atomic<std::int32_t> width{0};
    std::atomic<std::int32_t> height{0};
    std::atomic<std::uint64_t> window{0};
    // What an XEmbed client editor was sent; the embedder's window and the
    // protocol version come from XEMBED_EMBEDDED_NOTIFY.
    std::atomic<std::uint32_t> embedNotifies{0};
    std::atomic<std::int64_t> embedVersion{-1};
    std::atomic<std::uint64_t> embedder{0};
    std::atomic<std::uint32_t> maps{0};
    std::atomic<std::uint32_t> activations{0};
    std::atomic<std::uint32_t> deactivations{0};
    std::atomic<std::uint32_t> focusIns{0};
    std::atomic<std::uint32_t> focusOuts{0};
    std::atomic<std::uint32_t> keyPresses{0};
    std::atomic<std::uint64_t> lastKeySym{0};
};

// VST3 interfaces have no virtual destructor by design (objects delete
// themselves in release()), which -Wnon-virtual-dtor would flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The controller's own timer (controllerTimerMs): it counts the host run
// loop's calls, which come on the host's UI thread while getState may run on
// another, hence the relaxed atomic.
class ControllerTimer : public Steinberg::FObject, public Steinberg::Linux::ITimerHandler {
public:
    void PLUGIN_API onTimer() override { calls.fetch_add(1, std::memory_order_relaxed); }
    std::uint32_t callCount() const { return calls.load(std::memory_order_relaxed); }

    OBJ_METHODS(ControllerTimer, Steinberg::FObject)
    DEFINE_INTERFACES
    DEF_INTERFACE(Steinberg::Linux::ITimerHandler)
    END_DEFINE_INTERFACES(Steinberg::FObject)
    REFCOUNT_METHODS(Steinberg::FObject)

private:
    std::atomic<std::uint32_t> calls{0};
};

class TestController : public Steinberg::Vst::EditController,
                       public Steinberg::Vst::IMidiMapping,
                       public Steinberg::Vst::IUnitInfo {
public:
    explicit TestController(const ClassProfile& classProfile);

    // IPluginBase
    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API terminate() override;

    // IEditController
    Steinberg::tresult PLUGIN_API setComponentState(Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API setParamNormalized(Steinberg::Vst::ParamID id,
                                                     Steinberg::Vst::ParamValue value) override;
    // The gain reads and writes in decibels, as a real effect's would; the
    // echo has no text either way, so a host that makes one up is caught.
    Steinberg::tresult PLUGIN_API getParamStringByValue(Steinberg::Vst::ParamID id,
                                                        Steinberg::Vst::ParamValue valueNormalized,
                                                        Steinberg::Vst::String128 string) override;
    Steinberg::tresult PLUGIN_API getParamValueByString(Steinberg::Vst::ParamID id, Steinberg::Vst::TChar* string,
                                                        Steinberg::Vst::ParamValue& valueNormalized) override;
    Steinberg::IPlugView* PLUGIN_API createView(Steinberg::FIDString name) override;

    // IMidiMapping
    Steinberg::tresult PLUGIN_API getMidiControllerAssignment(Steinberg::int32 busIndex,
                                                              Steinberg::int16 channel,
                                                              Steinberg::Vst::CtrlNumber midiControllerNumber,
                                                              Steinberg::Vst::ParamID& id) override;

    // IUnitInfo
    Steinberg::int32 PLUGIN_API getUnitCount() override;
    Steinberg::tresult PLUGIN_API getUnitInfo(Steinberg::int32 unitIndex,
                                              Steinberg::Vst::UnitInfo& info) override;
    Steinberg::int32 PLUGIN_API getProgramListCount() override;
    Steinberg::tresult PLUGIN_API getProgramListInfo(Steinberg::int32 listIndex,
                                                     Steinberg::Vst::ProgramListInfo& info) override;
    Steinberg::tresult PLUGIN_API getProgramName(Steinberg::Vst::ProgramListID listId,
                                                 Steinberg::int32 programIndex,
                                                 Steinberg::Vst::String128 name) override;
    Steinberg::tresult PLUGIN_API getProgramInfo(Steinberg::Vst::ProgramListID listId,
                                                 Steinberg::int32 programIndex,
                                                 Steinberg::Vst::CString attributeId,
                                                 Steinberg::Vst::String128 attributeValue) override;
    Steinberg::tresult PLUGIN_API hasProgramPitchNames(Steinberg::Vst::ProgramListID listId,
                                                       Steinberg::int32 programIndex) override;
    Steinberg::tresult PLUGIN_API getProgramPitchName(Steinberg::Vst::ProgramListID listId,
                                                      Steinberg::int32 programIndex,
                                                      Steinberg::int16 midiPitch,
                                                      Steinberg::Vst::String128 name) override;
    Steinberg::Vst::UnitID PLUGIN_API getSelectedUnit() override;
    Steinberg::tresult PLUGIN_API selectUnit(Steinberg::Vst::UnitID unitId) override;
    Steinberg::tresult PLUGIN_API getUnitByBus(Steinberg::Vst::MediaType type,
                                               Steinberg::Vst::BusDirection dir, Steinberg::int32 busIndex,
                                               Steinberg::int32 channel,
                                               Steinberg::Vst::UnitID& unitId) override;
    Steinberg::tresult PLUGIN_API setUnitProgramData(Steinberg::int32 listOrUnitId,
                                                     Steinberg::int32 programIndex,
                                                     Steinberg::IBStream* data) override;

    // The MIDI mapping and the units are offered only where the profile says.
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID requested, void** obj) override;
    OBJ_METHODS(TestController, Steinberg::Vst::EditController)
    REFCOUNT_METHODS(Steinberg::Vst::EditController)

private:
    void runCommand(Steinberg::Vst::ParamValue value);
    // Registers the controller's timer as the configuration asks, with the
    // run loop of the factory's host context.
    void restartTimer();
    void stopTimer();
    std::string report() const;

    const ClassProfile& profile;
    const ProfileSetup setup;
    PluginConfig config;
    EditorStats editorStats;
    Steinberg::IPtr<ControllerTimer> timer;
    Steinberg::IPtr<Steinberg::Linux::IRunLoop> timerLoop;  // set while the timer is registered
    bool foundRunLoop = false;
    std::string restored;
    Steinberg::Vst::UnitID selectedUnit = Steinberg::Vst::kRootUnitId;
    std::uint32_t componentStates = 0;
    std::uint32_t states = 0;
    std::uint32_t commands = 0;
    std::uint32_t commandAccepted = 0;
    Steinberg::tresult commandResult = Steinberg::kResultOk;
};
#pragma GCC diagnostic pop

}  // namespace vell::testplugins
