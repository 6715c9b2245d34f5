// The program's six brand images, embedded as PNG and decoded when used: the window icon (256 px)
// per theme and the tray icon (32 px) per theme and recording state.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "config/app_config.hpp"

namespace virel::app {

enum class BrandIcon : std::uint8_t {
  window_dark,
  window_light,
  tray_light_idle,
  tray_light_recording,
  tray_dark_idle,
  tray_dark_recording,
};

std::span<const std::uint8_t> brand_icon_png(BrandIcon icon);

// 8-bit RGBA; nullopt when the bytes are not a decodable image.
std::optional<config::RgbaImage> decode_png(std::span<const std::uint8_t> png);

}  // namespace virel::app
