# Audio processing core: frames and sample conversion, the 16 kHz resampler, the voice-activity
# gate and the gain control with PCM chunking.
set(_audio_core_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_audio_core
  SOURCES ${_audio_core_dir}/audio_frame.cpp ${_audio_core_dir}/fft_resampler.cpp ${_audio_core_dir}/resample.cpp
          ${_audio_core_dir}/vad.cpp ${_audio_core_dir}/gain.cpp
  DEPS virel_runtime PkgConfig::KISSFFT)
if(VIREL_HAVE_ORT)
  target_link_libraries(virel_audio_core PUBLIC onnxruntime)
  target_compile_definitions(virel_audio_core PRIVATE VIREL_HAVE_ORT=1)
endif()
