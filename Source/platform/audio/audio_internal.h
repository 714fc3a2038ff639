// Between the audio service and its pulse backend (audio_pulse.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_device.h"

namespace Platform {

// True when the pulse module loads and a server answers (no autospawn).
bool PulseServerAnswers();
std::unique_ptr<AudioOutput> OpenPulseOutput(const AudioFormat& format, std::string* error);
std::vector<AudioSourceInfo> ListPulseSources();
std::unique_ptr<AudioInput> OpenPulseInput(const AudioSourceInfo& source, const AudioFormat* format,
                                           std::string* error);

// Converts interleaved frames between formats (channels: the first
// channels kept, mono spread to all; rate: linear interpolation). Used
// where a backend has no server to convert for it.
void ConvertAudioFrames(const AudioFormat& from, const uint8_t* src, uint32_t srcFrames,
                        const AudioFormat& to, std::vector<uint8_t>* out);

}  // namespace Platform
