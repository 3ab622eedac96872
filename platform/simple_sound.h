// The simple sound service: plays one RIFF WAVE sound at a time, from a file,
// from a program resource ("RESOURCE://N") or from a memory image, through the
// wave output backend in use (platform/waveout.h). A new sound stops the one
// that plays; stop_sound() stops it. Only linear PCM that the backend takes is
// played; anything else is refused (false) and nothing sounds.
//
// The sound's data is copied when it starts, so the caller's file or image may
// change or go away while it plays.
//
// Thread contract: play_sound_* and stop_sound may be called from any thread;
// one process-wide lock serialises them. Each sound has a thread of its own
// that queues its buffers; the backend's completion callback only hands the
// finished buffers to it. A synchronous play waits at most the sound's length
// and two seconds, then stops it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quelmo::platform {

// Play flags, with the old platform's values.
inline constexpr uint32_t kSndSync = 0x0000;       // return when the sound has ended
inline constexpr uint32_t kSndAsync = 0x0001;      // return as soon as it plays
inline constexpr uint32_t kSndNoDefault = 0x0002;  // no fallback sound (there is none here)
inline constexpr uint32_t kSndLoop = 0x0008;       // with kSndAsync: again and again until stopped

// True when the sound plays (or, synchronously, has played).
bool play_sound_file(const std::string& name, uint32_t flags);
bool play_sound_image(std::span<const unsigned char> image, uint32_t flags);
// Stops the sound that plays, if any; returns when its device is closed.
void stop_sound();
// Whether a sound is playing now.
bool sound_playing();

}  // namespace quelmo::platform
