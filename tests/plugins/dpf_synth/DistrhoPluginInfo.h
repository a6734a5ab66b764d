// Build settings of the DISTRHO test instrument.
#pragma once

#define DISTRHO_PLUGIN_BRAND "Vell Test Plug-ins"
#define DISTRHO_PLUGIN_NAME "Vell DPF Synth"
#define DISTRHO_PLUGIN_URI "urn:vell:test:dpf-synth"
#define DISTRHO_PLUGIN_CLAP_ID "vell.test.dpf-synth"

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 1
#define DISTRHO_PLUGIN_NUM_INPUTS 0
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 1
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Instrument|Synth"
