// The SDL2 audio back-end of the device layer (host.h).
//
//   host::Host& h = host::sdl_host();            // SDL's audio subsystem starts on first use, once
//   // GUI loop: case SDL_AUDIODEVICEREMOVED: host::sdl_device_removed(event.adevice.which); break;
//
// - Device names come from SDL_GetAudioDeviceName; the default device is opened with a null name.
// - SDL converts between the stream's format and the device's (streams open with allowed_changes 0),
//   so every device offers F32 over 8–192 kHz with the channel count SDL reports for it (stereo when
//   it reports none, as the dummy and disk drivers do) and with stereo. The default configuration is
//   the reported one, or F32 stereo at 48 kHz. F64 streams are refused (SDL has no such format).
// - A stream's buffer is 10 ms at its rate; its data callback runs on SDL's device thread. An output
//   buffer is silenced before the callback fills it, so samples the callback leaves are silence.
// - SDL reports a lost device through its event queue, which the GUI loop owns: the loop passes the
//   device id of SDL_AUDIODEVICEREMOVED to `sdl_device_removed`, which calls the error callback of
//   the stream open on that device (on the calling thread) with the "no longer available" text.
// - The audio driver is SDL's choice at first use (SDL_AUDIODRIVER, read then); tests set it before.
#pragma once

#include <cstdint>

#include "src/audio/host.h"

namespace kelu_audio::host {

Host& sdl_host();

// Forwards SDL_AUDIODEVICEREMOVED; returns true when one of our open streams was on that device.
bool sdl_device_removed(std::uint32_t device_id);

}  // namespace kelu_audio::host
