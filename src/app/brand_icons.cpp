/*
 * Hands out the embedded PNG bytes of a brand image and turns PNG bytes into an RGBA image. The
 * two steps are independent, and an empty span from the first is refused by the second.
 */
#include "app/brand_icons.hpp"

#include <stb/stb_image.h>

#include <cstring>

#include "app/brand_icons_data.hpp"

namespace virel::app {

std::span<const std::uint8_t> brand_icon_png(BrandIcon icon) {
  switch (icon) {
    case BrandIcon::window_dark: return icons::window_dark;
    case BrandIcon::window_light: return icons::window_light;
    case BrandIcon::tray_light_idle: return icons::tray_light_idle;
    case BrandIcon::tray_light_recording: return icons::tray_light_recording;
    case BrandIcon::tray_dark_idle: return icons::tray_dark_idle;
    case BrandIcon::tray_dark_recording: return icons::tray_dark_recording;
  }
  return {};
}

std::optional<config::RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  // The cap of 16 MiB (16,777,216 bytes) also keeps the size within the int that stb_image takes.
  if (png.empty() || png.size() > (16u << 20)) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  config::RgbaImage image;
  // An image over 1024 pixels a side is not copied, so rgba stays empty and the result is nullopt,
  // after the pixels have been freed on the shared path.
  if (w > 0 && h > 0 && w <= 1024 && h <= 1024) {
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  }
  stbi_image_free(pixels);
  if (image.rgba.empty()) return std::nullopt;
  return image;
}

}  // namespace virel::app
