#pragma once
// The pairing link as a QR code: block characters for the console and a PNG
// image for the desktop's image viewer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tovik::local_ui {

inline constexpr std::string_view kPairingImageName = "pairing.png";
inline constexpr int kQuietZone = 4;
inline constexpr int kModulePixels = 8;

// Dark modules of the symbol (error correction M), row by row.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

common::Res<QrMatrix> encode_qr(std::string_view payload);

// Two module rows per line, quiet zone of 4: light-light "█", light-dark "▀",
// dark-light "▄", dark-dark " "; an odd last row alone as "▀" or " ".
common::Res<std::string> render_qr_console(std::string_view payload);

// 8-bit greyscale, 8 px modules, 32 px margin; creates the parent folder.
common::Res<void> render_qr_png(std::string_view payload, const std::filesystem::path& file);

inline std::filesystem::path pairing_image_path(const std::filesystem::path& app_folder) {
  return app_folder / kPairingImageName;
}

}  // namespace tovik::local_ui
