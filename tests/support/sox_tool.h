#pragma once

#include <string>
#include <vector>

// The sox command-line tool as an independent WAV reader and writer, so that
// the program's WAV code is checked against a reader and writer it does not
// share. sox runs without dither and without any preloaded library.
namespace vell::test {

// Runs sox with `arguments`; true when it exits with status 0. Its standard
// error goes into a test failure otherwise.
bool runSox(const std::vector<std::string>& arguments);

// What sox makes of a WAV file: its samples as sox converts them to 32-bit
// float, interleaved (written to `scratchPath` on the way), or empty when
// sox fails.
std::vector<float> soxFloats(const std::string& wavPath, const std::string& scratchPath);

// One field of `sox --info`: "-r" rate, "-c" channels, "-s" samples per
// channel, "-b" bits per sample, "-e" encoding. Empty when sox fails.
std::string soxInfo(const std::string& wavPath, const std::string& field);

// A file of raw little-endian 32-bit floats, interleaved.
std::vector<float> readFloatFile(const std::string& path);
void writeFloatFile(const std::string& path, const std::vector<float>& samples);

}  // namespace vell::test
