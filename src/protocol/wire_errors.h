#pragma once

// The error codes and the fixed messages the program writes in failure lines
// ({"code":…,"message":…,"ok":false}), in one place. Applications match
// these texts byte for byte to decide what to do, so each one is part of the
// protocol: changing, removing or rewording one is a protocol change and
// needs its entry in the reference documents. Add new texts here, next to
// their kind. Messages that end in ": " or " from " are followed by a name
// or a detail.
//
// Arrays rather than string views: they become a std::string or a JSON
// string wherever a literal did, so no output byte depends on the table.
namespace vell::wire {

namespace code {
inline constexpr char kInvalid[] = "invalid";
inline constexpr char kLoadFailed[] = "load-failed";
inline constexpr char kNotFound[] = "not-found";
inline constexpr char kBusy[] = "busy";
inline constexpr char kHung[] = "hung";
// The per-bundle lines of a folder scan.
inline constexpr char kScanFailed[] = "scan-failed";
inline constexpr char kTimeout[] = "timeout";
inline constexpr char kCrashed[] = "crashed";
}  // namespace code

namespace message {
// Any request.
inline constexpr char kOpNotString[] = "op must be a string";
inline constexpr char kUnknownOp[] = "unknown op: ";
inline constexpr char kPluginThrew[] = "plug-in threw: ";
inline constexpr char kPluginThrewUnknown[] = "plug-in threw an exception";

// Requests that name a slot.
inline constexpr char kSlotRequired[] = "slot is required";
inline constexpr char kSlotNotLoaded[] = "slot not loaded: ";
inline constexpr char kNeverReturnedFrom[] = ": the plug-in never returned from ";
// unload of a hung slot: "<slot>: a plug-in that never returned from <call>
// cannot be unloaded safely".
inline constexpr char kHungCannotUnload[] = ": a plug-in that never returned from ";
inline constexpr char kHungCannotUnloadEnd[] = " cannot be unloaded safely";
inline constexpr char kStateBase64Invalid[] = "stateBase64 is invalid";
inline constexpr char kSetStateFailed[] = "setState failed: ";

// engine, parameters and audio.
inline constexpr char kActionNotString[] = "action must be a string";
inline constexpr char kPayloadNotObject[] = "payload must be an object";
inline constexpr char kUnknownEngineAction[] = "unknown engine action";
inline constexpr char kActiveNotBoolean[] = "active must be a boolean";
inline constexpr char kNativeAudioInUse[] = "native audio is still in use";
inline constexpr char kUnknownParameter[] = "unknown parameter";
inline constexpr char kUnknownOrReadOnlyParameter[] = "unknown or read-only parameter";
inline constexpr char kValueOrDisplay[] = "convertParameter takes either value or display";
inline constexpr char kValueOutOfRange[] = "value must be a number from 0 to 1";
inline constexpr char kDisplayNotString[] = "display must be a string";
inline constexpr char kNoTextForValue[] = "the plug-in has no text for this value";
inline constexpr char kCannotReadText[] = "the plug-in cannot read this text";

// MIDI and the clock.
inline constexpr char kEventsNotArray[] = "events must be an array of at most 256 items";
inline constexpr char kEventInvalid[] = "event is invalid";
inline constexpr char kBytesInvalid[] = "bytes is invalid";
inline constexpr char kMidiQueueFull[] = "MIDI queue capacity exceeded";
inline constexpr char kPageMsNotNumber[] = "pageMs must be a number";

// The scan mode.
inline constexpr char kPathRequired[] = "--path is required";
}  // namespace message

}  // namespace vell::wire
