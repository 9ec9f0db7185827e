#include "local_ui/qrcode.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "support/temp_folder.hpp"

namespace tovik::local_ui {
namespace {

const std::string kLink =
    "tovik://pair?host=192.168.1.20&port=47077&token=3q2-7wAAAAAAAAAAAAAAAA&pcid=00112233-4455-6677-8899-"
    "aabbccddeeff&name=B%C3%BCro%20PC";

// Splits UTF-8 text into lines of code points, each kept as its UTF-8 bytes.
std::vector<std::vector<std::string>> cells(const std::string& text) {
  std::vector<std::vector<std::string>> lines(1);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    const std::size_t len = (static_cast<unsigned char>(text[i]) & 0x80) ? 3 : 1;
    lines.back().push_back(text.substr(i, len));
    i += len;
  }
  return lines;
}

TEST(QrConsole, HalfBlocksWithQuietZoneAndLoneLastRow) {
  auto qr = encode_qr(kLink);
  ASSERT_TRUE(qr);
  auto text = render_qr_console(kLink);
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  const int total = qr->size + 8;
  ASSERT_EQ(total % 2, 1);
  const auto lines = cells(*text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>((total + 1) / 2));
  for (const auto& line : lines) ASSERT_EQ(line.size(), static_cast<std::size_t>(total));
  for (const auto& c : lines[0]) EXPECT_EQ(c, "\u2588");
  for (const auto& c : lines[1]) EXPECT_EQ(c, "\u2588");
  for (const auto& c : lines.back()) EXPECT_EQ(c, "\u2580");
  // Line 2 holds module rows 0 and 1 (rows 4 and 5 of the padded matrix).
  for (int x = 0; x < qr->size; ++x) {
    const bool up = qr->at(x, 0), down = qr->at(x, 1);
    const char* want = !up && !down ? "\u2588" : !up ? "\u2580" : !down ? "\u2584" : " ";
    EXPECT_EQ(lines[2][static_cast<std::size_t>(x + 4)], want) << x;
  }
}

TEST(QrPng, GreyscaleEightPixelModulesWithMargin) {
  test_support::TempFolder tmp;
  const auto file = pairing_image_path(tmp / "new" / "TovikShell");
  ASSERT_TRUE(render_qr_png(kLink, file));
  auto qr = encode_qr(kLink);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str()));
  EXPECT_EQ(image.format, PNG_FORMAT_GRAY);
  const int side = 8 * qr->size + 64;
  ASSERT_EQ(image.width, static_cast<png_uint_32>(side));
  ASSERT_EQ(image.height, static_cast<png_uint_32>(side));
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int c = (x - 32) / 8, r = (y - 32) / 8;
      const bool dark = x >= 32 && y >= 32 && c < qr->size && r < qr->size && qr->at(c, r);
      ASSERT_EQ(pixels[static_cast<std::size_t>(y * side + x)], dark ? 0 : 255) << x << "," << y;
    }
}

TEST(QrCode, PayloadTooLongFailsBothWays) {
  const std::string huge(8000, 'x');
  EXPECT_EQ(render_qr_console(huge).error().full(), "failed to build QR code");
  test_support::TempFolder tmp;
  EXPECT_EQ(render_qr_png(huge, tmp / "p.png").error().full(), "failed to build QR code");
}

}  // namespace
}  // namespace tovik::local_ui
