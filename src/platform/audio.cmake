# The sound system: PulseAudio (libpulse), the PortAudio fallback microphone, and the scripted
# fake for tests.
set(_platform_audio_dir ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
virel_library(virel_platform_audio
  SOURCES ${_platform_audio_dir}/audio_pulse.cpp ${_platform_audio_dir}/audio_portaudio.cpp
          ${_platform_audio_dir}/audio_fake.cpp
  DEPS virel_runtime PkgConfig::LIBPULSE PkgConfig::PORTAUDIO PkgConfig::ALSA)
