// The default window icon from this executable's icon resource 32512 (src/windows/pelm.rc), and
// the bitmap reads of the icon calls on icons made here.
#include "context/default_icon.h"

#include <gtest/gtest.h>

#include "tests/windows/support.h"

namespace {

TEST(WindowsIcon, TheBundledResourceLoadsAsTheDefaultWindowIcon) {
  auto resources = platform::make_icon_resources();
  const int size = GetSystemMetrics(SM_CXICON);
  ASSERT_GT(size, 0);
  auto icon = context::load_default_window_icon(*resources);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, uint32_t(size));
  EXPECT_EQ(icon->height, uint32_t(GetSystemMetrics(SM_CYICON)));
  ASSERT_EQ(icon->rgba.size(), std::size_t(icon->width) * icon->height * 4);
  if (size != 32) GTEST_SKIP() << "the pixel checks below are for the 32 x 32 entry";
  auto rgba = [&](uint32_t x, uint32_t y) {
    auto at = icon->rgba.begin() + (y * 32 + x) * 4;
    return std::vector<uint8_t>(at, at + 4);
  };
  EXPECT_LT(rgba(0, 0)[3], 16) << "the rounded corner is transparent";
  EXPECT_EQ(rgba(3, 16), (std::vector<uint8_t>{0x19, 0x11, 0x0E, 0xFF})) << "brand background";
}

TEST(WindowsIcon, AnExecutableWithoutTheResourceHasNoDefaultIcon) {
  auto run = windows_test::run_helper({"default-icon"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "none");
}

TEST(WindowsIcon, BitmapsReadAsThirtyTwoBitPixelsFromTheTop) {
  auto resources = platform::make_icon_resources();
  // A 2 x 2 monochrome icon: only a mask bitmap, AND half above XOR half (rows padded to 16 bits).
  const uint8_t and_bits[] = {0x80, 0, 0x40, 0}, xor_bits[] = {0x40, 0, 0x80, 0};
  HICON mono = CreateIcon(GetModuleHandleW(nullptr), 2, 2, 1, 1, and_bits, xor_bits);
  ASSERT_TRUE(mono) << GetLastError();
  platform::IconHandle handle{reinterpret_cast<uintptr_t>(mono)};
  auto info = resources->get_icon_info(handle);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->color) << "a monochrome icon has no colour bitmap";
  auto mask = resources->read_bitmap_pixels(info->mask);
  ASSERT_TRUE(mask.ok()) << mask.error();
  ASSERT_EQ(mask->width, 2u);
  ASSERT_EQ(mask->height, 4u);
  const std::vector<uint8_t> white = {0xFF, 0xFF, 0xFF, 0}, black = {0, 0, 0, 0};
  auto px = [&](uint32_t x, uint32_t y) {
    auto at = mask->bgra.begin() + (y * 2 + x) * 4;
    return std::vector<uint8_t>(at, at + 4);
  };
  EXPECT_EQ(px(0, 0), white);  // set AND bit, top row
  EXPECT_EQ(px(1, 0), black);
  EXPECT_EQ(px(0, 1), black);
  EXPECT_EQ(px(1, 1), white);
  EXPECT_EQ(px(1, 2), white);  // XOR half below
  EXPECT_EQ(px(0, 3), white);
  resources->delete_object(info->mask);
  resources->destroy_icon(handle);

  // A colour bitmap keeps its bytes B, G, R, A.
  const uint32_t pixels[2] = {0x80102030, 0x00405060};
  HBITMAP color = CreateBitmap(2, 1, 1, 32, pixels);
  ASSERT_TRUE(color);
  auto read = resources->read_bitmap_pixels(platform::BitmapHandle{reinterpret_cast<uintptr_t>(color)});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->bgra, (std::vector<uint8_t>{0x30, 0x20, 0x10, 0x80, 0x60, 0x50, 0x40, 0x00}));
  DeleteObject(color);

  EXPECT_FALSE(resources->load_image_icon(*resources->get_module_handle(), 4711, 32, 32, 0).ok())
      << "no such resource";
}

}  // namespace
