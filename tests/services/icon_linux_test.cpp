/*
 * Tests platform::decode_ico on ICO files built in memory, and tests the bundled icon loaded
 * through context::load_default_window_icon. dib() writes one image's header, palette, bottom-up
 * colour rows and bottom-up AND-mask rows from top-down inputs. ico() puts images behind a
 * directory that points at each one's data, and bgra() reads one decoded pixel. The cases cover
 * 32, 24, 8 and 1 bit entries, scaling to the requested size, choosing the nearest entry, passing
 * over PNG entries, and refusing damaged files.
 */
#include "platform/linux/icon_linux.h"

#include <gtest/gtest.h>

#include "context/default_icon.h"

namespace {

// Both helpers write little-endian, low byte first.
void le16(std::vector<uint8_t>& v, uint32_t x) { v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8)}); }
void le32(std::vector<uint8_t>& v, uint32_t x) {
  v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
}

// A DIB of w x h at `bpp` bits from top-down pixels: colour values (B G R A for 32 and 24 bit,
// palette indexes below) and AND-mask bits.
std::vector<uint8_t> dib(int w, int h, int bpp, const std::vector<uint32_t>& pixels,
                         const std::vector<int>& mask, const std::vector<uint32_t>& palette = {}) {
  std::vector<uint8_t> v;
  // Header size 40, then the height as 2h because the colour image and the AND mask are stacked,
  // one plane, bpp, and zero for compression and image size.
  le32(v, 40), le32(v, w), le32(v, 2 * h), le16(v, 1), le16(v, bpp), le32(v, 0), le32(v, 0);
  // Both resolution fields are zero, colours-used holds the palette length, and colours-important
  // is zero.
  le32(v, 0), le32(v, 0), le32(v, uint32_t(palette.size())), le32(v, 0);
  for (uint32_t c : palette) le32(v, c);
  // Rows are padded to a multiple of four bytes: w=2 at 24 bit is 48 bits, and (48+31)/32*4 = 8
  // bytes.
  const std::size_t stride = (std::size_t(w) * bpp + 31) / 32 * 4;
  for (int row = h - 1; row >= 0; --row) {  // bottom-up
    std::vector<uint8_t> line(stride, 0);
    for (int x = 0; x < w; ++x) {
      uint32_t p = pixels[row * w + x];
      if (bpp == 32) for (int k = 0; k < 4; ++k) line[x * 4 + k] = uint8_t(p >> (8 * k));
      if (bpp == 24) for (int k = 0; k < 3; ++k) line[x * 3 + k] = uint8_t(p >> (8 * k));
      if (bpp == 8) line[x] = uint8_t(p);
      // One-bit pixels are packed from the high bit: x=0 sets 0x80 of byte 0, and x=9 sets 0x40 of
      // byte 1.
      if (bpp == 1 && p) line[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    v.insert(v.end(), line.begin(), line.end());
  }
  // The mask has one bit per pixel with the same padding, so any width up to 32 takes 4 bytes a
  // row.
  const std::size_t mstride = (std::size_t(w) + 31) / 32 * 4;
  for (int row = h - 1; row >= 0; --row) {
    std::vector<uint8_t> line(mstride, 0);
    for (int x = 0; x < w; ++x)
      if (mask[row * w + x]) line[x / 8] |= uint8_t(0x80 >> (x % 8));
    v.insert(v.end(), line.begin(), line.end());
  }
  return v;
}

struct Image {
  int size, bpp;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> ico(const std::vector<Image>& images) {
  std::vector<uint8_t> v;
  le16(v, 0), le16(v, 1), le16(v, uint32_t(images.size()));
  // Image data starts after the 6-byte header and 16 bytes per directory entry, so with one image
  // it starts at 22.
  uint32_t offset = 6 + 16 * uint32_t(images.size());
  for (const Image& i : images) {
    // 256 is stored as 0 because the byte holds at most 255.
    v.push_back(uint8_t(i.size == 256 ? 0 : i.size));
    v.push_back(uint8_t(i.size == 256 ? 0 : i.size));
    v.push_back(0), v.push_back(0);
    // Planes 1, the bit count, the data size, then the offset where this image's data starts.
    le16(v, 1), le16(v, i.bpp), le32(v, uint32_t(i.data.size())), le32(v, offset);
    offset += uint32_t(i.data.size());
  }
  for (const Image& i : images) v.insert(v.end(), i.data.begin(), i.data.end());
  return v;
}

std::vector<uint8_t> bgra(const platform::BitmapPixels& p, uint32_t x, uint32_t y) {
  // Pixels are row-major at four bytes each, so (1,0) in a 2-wide bitmap starts at byte 4.
  auto at = p.bgra.begin() + (y * p.width + x) * 4;
  return {at, at + 4};
}

TEST(IcoDecoding, ThirtyTwoBitEntryWithMaskAndScaling) {
  // 2 x 2: red opaque, green half, blue clear, white clear; mask bit set on the last two.
  auto file = ico({{2, 32, dib(2, 2, 32, {0xFF0000FF, 0x8000FF00, 0x00FF0000, 0x00FFFFFF}, {0, 0, 1, 1})}});
  auto icon = platform::decode_ico(file, 2, 2);
  ASSERT_TRUE(icon.ok());
  ASSERT_TRUE(icon->color);
  EXPECT_EQ(bgra(*icon->color, 0, 0), (std::vector<uint8_t>{0xFF, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(bgra(*icon->color, 1, 0), (std::vector<uint8_t>{0x00, 0xFF, 0x00, 0x80}));
  EXPECT_EQ(bgra(*icon->color, 0, 1), (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0x00}));
  // A clear mask bit decodes to 00 00 00, a set one to FF FF FF, both with alpha 0.
  EXPECT_EQ(bgra(icon->mask, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(bgra(icon->mask, 1, 1), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0}));

  // Doubling 2 x 2 to 4 x 4 makes each source pixel fill a 2 x 2 block, so (1,1) comes from (0,0)
  // and (3,2) from (1,1).
  auto scaled = platform::decode_ico(file, 4, 4);
  ASSERT_TRUE(scaled.ok());
  EXPECT_EQ(scaled->color->width, 4u);
  EXPECT_EQ(bgra(*scaled->color, 1, 1), bgra(*icon->color, 0, 0));
  EXPECT_EQ(bgra(*scaled->color, 3, 2), bgra(*icon->color, 1, 1));
  EXPECT_EQ(bgra(scaled->mask, 2, 3), bgra(icon->mask, 1, 1));
}

TEST(IcoDecoding, MonochromeEntryHasOnlyADoubleHeightMask) {
  auto file = ico({{2, 1, dib(2, 1, 1, {1, 0}, {0, 1}, {0x000000, 0xFFFFFF})}});
  auto icon = platform::decode_ico(file, 2, 1);
  ASSERT_TRUE(icon.ok());
  // A 1 bit entry yields no colour bitmap; the mask carries both halves.
  EXPECT_FALSE(icon->color);
  EXPECT_EQ(icon->mask.height, 2u);
  EXPECT_EQ(bgra(icon->mask, 1, 0)[0], 0xFF) << "AND half on top";
  EXPECT_EQ(bgra(icon->mask, 0, 1)[0], 0xFF) << "XOR half below";
  EXPECT_EQ(bgra(icon->mask, 1, 1)[0], 0x00);
}

TEST(IcoDecoding, PalettedAndTwentyFourBitEntriesHaveNoAlpha) {
  auto paletted = ico({{1, 8, dib(1, 1, 8, {1}, {0}, {0x00112233, 0x00445566})}});
  auto icon = platform::decode_ico(paletted, 1, 1);
  ASSERT_TRUE(icon.ok());
  // Index 1 picks the second palette entry, 0x00445566, whose bytes 66 55 44 give B G R with alpha
  // 0.
  EXPECT_EQ(icon->color->bgra, (std::vector<uint8_t>{0x66, 0x55, 0x44, 0}));
  auto rgb = ico({{1, 24, dib(1, 1, 24, {0x00ABCDEF}, {0})}});
  // A 24 bit entry has no alpha byte, so alpha comes out 0.
  EXPECT_EQ(platform::decode_ico(rgb, 1, 1)->color->bgra, (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0}));
}

TEST(IcoDecoding, NearestBmpEntryIsChosenAndPngEntriesArePassedOver) {
  // This entry's data begins with the PNG signature, which marks it as a PNG entry for the decoder
  // to pass over.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
  std::vector<uint32_t> px16(16 * 16, 0xFF000016), px48(48 * 48, 0xFF000048);
  auto file = ico({{16, 32, dib(16, 16, 32, px16, std::vector<int>(16 * 16, 0))},
                   {48, 32, dib(48, 48, 32, px48, std::vector<int>(48 * 48, 0))},
                   {256, 32, png}});
  // 20 is nearer 16 than 48 (4 against 28), and 40 is nearer 48 (8 against 24); each entry's fill
  // byte shows which one was taken.
  EXPECT_EQ(platform::decode_ico(file, 20, 20)->color->bgra[0], 0x16);
  EXPECT_EQ(platform::decode_ico(file, 40, 40)->color->bgra[0], 0x48);
  // 256 would match the PNG entry exactly, but that entry is skipped, so the 48 px entry is the
  // nearest and is scaled up.
  auto big = platform::decode_ico(file, 256, 256);
  ASSERT_TRUE(big.ok()) << "the PNG entry is skipped, the 48 px one scaled";
  EXPECT_EQ(big->color->width, 256u);
  EXPECT_EQ(big->color->bgra[0], 0x48);
  EXPECT_FALSE(platform::decode_ico(ico({{256, 32, png}}), 32, 32).ok()) << "only PNG";
}

TEST(IcoDecoding, DamagedFilesAreRefused) {
  auto good = ico({{2, 32, dib(2, 2, 32, {1, 2, 3, 4}, {0, 0, 0, 0})}});
  // Drops the last byte of the image data.
  auto truncated = good;
  truncated.resize(truncated.size() - 1);
  auto not_icon = good;
  // Byte 2 is the low byte of the type field that ico() writes as 1.
  not_icon[2] = 2;  // a cursor file
  auto huge_offset = good;
  // Byte 18 is the low byte of the first entry's data offset (6 header bytes plus 12 into the
  // entry). 0xFF makes the offset 255, past the 86-byte file.
  huge_offset[18] = 0xFF;
  for (const auto* f : {&truncated, &not_icon, &huge_offset}) {
    auto r = platform::decode_ico(*f, 2, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), platform::kErrorInvalidData);
  }
  // Empty input fails too; its error code is not checked here.
  EXPECT_FALSE(platform::decode_ico({}, 2, 2).ok());
}

TEST(BundledIcon, LoadsAsTheDefaultWindowIcon) {
  auto resources = platform::make_icon_resources();
  // Before registration the resources hold no icon, so the load fails.
  EXPECT_FALSE(context::load_default_window_icon(*resources)) << "nothing registered yet";
  context::register_bundled_icon_resource();
  auto icon = context::load_default_window_icon(*resources);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // Returns the four bytes of pixel (x, y) in the 32 x 32 RGBA result.
  auto rgba = [&](uint32_t x, uint32_t y) {
    auto at = icon->rgba.begin() + (y * 32 + x) * 4;
    return std::vector<uint8_t>(at, at + 4);
  };
  EXPECT_LT(rgba(0, 0)[3], 16) << "the rounded corner is transparent";
  EXPECT_EQ(rgba(3, 16), (std::vector<uint8_t>{0x19, 0x11, 0x0E, 0xFF})) << "brand background";
}

}  // namespace
