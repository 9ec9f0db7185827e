#include "local_ui/qrcode.hpp"

#include <png.h>
#include <qrcodegen.hpp>

#include "platform/folders.hpp"

#include <cstdio>
#include <memory>

namespace tovik::local_ui {

namespace fs = std::filesystem;

common::Res<QrMatrix> encode_qr(std::string_view payload) {
  try {
    const auto qr = qrcodegen::QrCode::encodeText(std::string(payload).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    QrMatrix m;
    m.size = qr.getSize();
    m.dark.resize(static_cast<std::size_t>(m.size * m.size));
    for (int y = 0; y < m.size; ++y)
      for (int x = 0; x < m.size; ++x) m.dark[static_cast<std::size_t>(y * m.size + x)] = qr.getModule(x, y);
    return m;
  } catch (const std::exception&) {  // the encoder throws when nothing fits
    return common::fail(common::Error("failed to build QR code"));
  }
}

common::Res<std::string> render_qr_console(std::string_view payload) {
  auto qr = encode_qr(payload);
  if (!qr) return common::fail(std::move(qr).error());
  const int total = qr->size + 2 * kQuietZone;
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    return x >= 0 && y >= 0 && x < qr->size && y < qr->size && qr->at(x, y);
  };
  std::string out;
  for (int y = 0; y < total; y += 2) {
    if (y) out += '\n';
    for (int x = 0; x < total; ++x) {
      const bool upper = dark(x, y);
      if (y + 1 == total) {
        out += upper ? " " : "\u2580";
        continue;
      }
      const bool lower = dark(x, y + 1);
      out += !upper && !lower ? "\u2588" : !upper ? "\u2580" : !lower ? "\u2584" : " ";
    }
  }
  return out;
}

common::Res<void> render_qr_png(std::string_view payload, const fs::path& file) {
  auto qr = encode_qr(payload);
  if (!qr) return common::fail(std::move(qr).error());
  const int side = kModulePixels * qr->size + 2 * kQuietZone * kModulePixels;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side * side), 255);
  for (int r = 0; r < qr->size; ++r)
    for (int c = 0; c < qr->size; ++c) {
      if (!qr->at(c, r)) continue;
      for (int dy = 0; dy < kModulePixels; ++dy)
        for (int dx = 0; dx < kModulePixels; ++dx) {
          const int x = kQuietZone * kModulePixels + kModulePixels * c + dx;
          const int y = kQuietZone * kModulePixels + kModulePixels * r + dy;
          pixels[static_cast<std::size_t>(y * side + x)] = 0;
        }
    }

  if (!platform::create_private_folders(file.parent_path()))
    return common::fail(common::Error("failed to create " + file.parent_path().string()));

  const common::Error save_error("failed to save QR PNG to " + file.string());
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(file.c_str(), "wbe"), &std::fclose);
  if (!out) return common::fail(save_error);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return common::fail(save_error);
  }
  // libpng reports failures by longjmp; nothing with a destructor lives between here and there.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return common::fail(save_error);
  }
  png_init_io(png, out.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, pixels.data() + static_cast<std::size_t>(y * side));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(out.get()) != 0) return common::fail(save_error);
  std::error_code ec;  // the image holds a pairing secret: owner-only like every file of ours
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  return {};
}

}  // namespace tovik::local_ui
