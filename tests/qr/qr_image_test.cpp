/*
 * Renders texts as QR images and checks them from two sides: a ZXing decoder must read the text
 * back, and the pixel buffer itself must have the right width, white border and module layout. The
 * first tests pass each image through the `decode` helper, while the later ones index the pixels
 * directly, row by row. The last tests cover input that gives no image: text that is too long or
 * empty, and unusable sizes. The tests share just the constant link and the helper, so they can
 * run in any order.
 */
#include "qr/qr.h"

#include <gtest/gtest.h>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace vantori {
namespace {

// 150 characters, shaped like a real transfer link (43-character ticket and key).
const std::string kTransferLink =
    "vantori://mac-import?host=192.168.1.20&port=50123"
    "&ticket=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde"
    "&key=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcdefg";

// The view reads the pixels in place and copies nothing. The image is square, so its width also
// serves as the height, with one luminance byte per pixel.
ZXing::Result decode(const QRImage& img) {
  const ZXing::ImageView view(img.pixels.data(), img.width, img.width, ZXing::ImageFormat::Lum);
  return ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
}

TEST(QRImage, decodesBackToItsText) {
  // The width cases further down expect 57 modules for this link, and the module count follows
  // from the text's length, so a longer or shorter link could break them.
  ASSERT_EQ(kTransferLink.size(), 150u);
  const std::string texts[] = {
      kTransferLink,
      "a",
      "https://example.com/",
      "Gr\u00fc\u00dfe aus K\u00f6ln \u2014 \u6771\u4eac \u2713 \U0001F600",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto img = QR::image(text, 320);
    ASSERT_TRUE(img.has_value());
    const auto result = decode(*img);
    ASSERT_TRUE(result.isValid());
    EXPECT_EQ(result.format(), ZXing::BarcodeFormat::QRCode);
    EXPECT_EQ(result.text(), text);
  }
}

TEST(QRImage, decodesAtOtherWidths) {
  struct Case {
    std::string text;
    double size;
  };
  // The link spans 57 modules, so 321 pixels give about 5.63 per module and 200 about 3.51.
  // Modules then cannot all be equally wide, and the code must still be readable.
  const Case cases[] = {{kTransferLink, 321}, {kTransferLink, 200}, {"vantori", 100}, {"vantori", 57.3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @ " + std::to_string(c.size));
    const auto img = QR::image(c.text, c.size);
    ASSERT_TRUE(img.has_value());
    const auto result = decode(*img);
    ASSERT_TRUE(result.isValid());
    EXPECT_EQ(result.text(), c.text);
  }
}

TEST(QRImage, usesErrorCorrectionLevelM) {
  // A short text leaves spare room in its symbol, so an encoder that raised the level where space
  // allows would show up here.
  for (const std::string& text : {kTransferLink, std::string("short")}) {
    SCOPED_TRACE(text);
    const auto img = QR::image(text, 320);
    ASSERT_TRUE(img.has_value());
    const auto result = decode(*img);
    ASSERT_TRUE(result.isValid());
    EXPECT_EQ(result.ecLevel(), "M");
  }
}

TEST(QRImage, isExactlyTheRoundedRequestedWidthWhateverTheModuleCount) {
  struct Case {
    std::string text;
    double size;
    int width;
    int modules;  // version 1 is 21 modules, version 8 is 49; plus 4 quiet modules each side
  };
  // The size rounds to the nearest whole pixel: 319.6 goes up to 320, 320.4 goes down to 320 and
  // 0.5 becomes 1. The module count depends on the text alone, so even the one-pixel image reports
  // 29.
  const Case cases[] = {
      {"a", 320, 320, 29},           {kTransferLink, 320, 320, 57}, {"a", 100, 100, 29},
      {kTransferLink, 100, 100, 57}, {kTransferLink, 321, 321, 57}, {"a", 319.6, 320, 29},
      {"a", 320.4, 320, 29},         {"a", 0.5, 1, 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.text.size()));
    const auto img = QR::image(c.text, c.size);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->modules, c.modules);
    EXPECT_EQ(img->pixels.size(), static_cast<std::size_t>(c.width) * c.width);
  }
}

TEST(QRImage, hasAFourModuleWhiteQuietZoneAroundTheCode) {
  // Ten pixels per module: the first 40 pixels of every edge are white, the finder corner is black.
  const auto img = QR::image(kTransferLink, 570);
  ASSERT_TRUE(img.has_value());
  ASSERT_EQ(img->modules, 57);
  const int w = img->width;
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      // With a width of 570 the far border starts at 530, so pixels 530 to 569 are quiet on the
      // right and at the bottom.
      const bool quiet = x < 40 || y < 40 || x >= w - 40 || y >= w - 40;
      const std::uint8_t pixel = img->pixels[static_cast<std::size_t>(y) * w + x];
      ASSERT_TRUE(pixel == 0 || pixel == 255) << x << "," << y;
      if (quiet) {
        ASSERT_EQ(pixel, 255) << x << "," << y;
      }
    }
  }
  // Index 40 is the first pixel inside the border and w - 41 = 529 the last. The bottom-right
  // corner is left out because a QR code has no finder there.
  EXPECT_EQ(img->pixels[40 * w + 40], 0);          // top-left finder
  EXPECT_EQ(img->pixels[40 * w + (w - 41)], 0);    // top-right finder
  EXPECT_EQ(img->pixels[(w - 41) * w + 40], 0);    // bottom-left finder
}

TEST(QRImage, eachPixelTakesTheModuleUnderItsCentre) {
  for (const std::string& text : {kTransferLink, std::string("a")}) {
    SCOPED_TRACE(text);
    // The inner call at size 1 serves to learn the module count. Rendering at that width gives a
    // reference bitmap in which pixel (x, y) is module (x, y).
    const auto unit = QR::image(text, QR::image(text, 1)->modules);  // one pixel per module
    ASSERT_TRUE(unit.has_value());
    const int m = unit->modules;
    ASSERT_EQ(unit->width, m);
    for (const double size : {320.0, 100.0, 321.0}) {
      SCOPED_TRACE(size);
      const auto img = QR::image(text, size);
      ASSERT_TRUE(img.has_value());
      const int w = img->width;
      for (int y = 0; y < w; ++y) {
        // Adding 0.5 samples the centre of the pixel. With 29 modules on 100 pixels, row 2 gives
        // 2.5 * 29 / 100 = 0.725, module 0, and row 3 gives 1.015, module 1.
        const int my = static_cast<int>(std::floor((y + 0.5) * m / w));
        for (int x = 0; x < w; ++x) {
          const int mx = static_cast<int>(std::floor((x + 0.5) * m / w));
          ASSERT_EQ(img->pixels[static_cast<std::size_t>(y) * w + x], unit->pixels[static_cast<std::size_t>(my) * m + mx])
              << x << "," << y;
        }
      }
    }
  }
}

TEST(QRImage, givesNoneForTextTooLongForLevelM) {
  // 2,331 bytes is the 8-bit capacity of version 40 at level M.
  EXPECT_TRUE(QR::image(std::string(2331, 'x'), 320).has_value());
  EXPECT_FALSE(QR::image(std::string(2332, 'x'), 320).has_value());
  EXPECT_FALSE(QR::image(std::string(5000, 'x'), 320).has_value());
}

TEST(QRImage, givesNoneForEmptyText) {
  EXPECT_FALSE(QR::image("", 320).has_value());
}

TEST(QRImage, givesNoneForSizesThatAreNotAPositiveFiniteWidth) {
  // 0.49 rounds to 0, just below the 0.5 that still gives one pixel. 1e9 is finite and positive,
  // but a square of that width would need 10^18 pixels.
  const double sizes[] = {0.0,
                          -1.0,
                          -320.0,
                          0.49,
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          1e9};
  for (const double size : sizes) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(QR::image("vantori", size).has_value());
  }
}

}  // namespace
}  // namespace vantori
