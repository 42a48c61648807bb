/*
 * Tests context::load_default_window_icon against an in-memory icon resource set. Each case sets
 * the fixture's colour and mask bitmaps, or injects an error, then checks the RGBA result or the
 * size and id the loader asked for. The default colour has alpha 0 in both pixels, so the mask
 * supplies alpha unless a case gives the colour alpha of its own. After every case, TearDown
 * checks that each icon and bitmap taken from the resources was released.
 */
#include "context/default_icon.h"

#include <gtest/gtest.h>

#include "platform/memory/icon_memory.h"

namespace {

using platform::BitmapPixels;
using platform::MemoryIconResources;

// A 2 x 1 bitmap from two B G R A pixels.
BitmapPixels two(std::array<uint8_t, 4> a, std::array<uint8_t, 4> b) {
  // Bytes go in pixel order, a's four then b's four, as one row of width 2.
  return BitmapPixels{2, 1, {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]}};
}

struct DefaultIcon : ::testing::Test {
  MemoryIconResources res;
  DefaultIcon() {
    // Both colour pixels have alpha 0, which makes the loader fall back to the mask.
    res.color = two({0x10, 0x20, 0x30, 0x00}, {0x40, 0x50, 0x60, 0x00});
    // The first mask pixel is white and should come out transparent; the second is black and
    // should come out opaque.
    res.mask = two({0xFF, 0xFF, 0xFF, 0x00}, {0x00, 0x00, 0x00, 0x00});
  }
  void TearDown() override {
    EXPECT_EQ(res.live_icons(), 0) << "the icon was not destroyed";
    EXPECT_EQ(res.live_bitmaps(), 0) << "a bitmap was not deleted";
  }
};

TEST_F(DefaultIcon, OwnAlphaIsKeptAndBlueAndRedAreExchanged) {
  // Only the second pixel has nonzero alpha, yet the result keeps its 0x01 instead of the mask's
  // 255, so the colour's own alpha is used.
  res.color = two({0x10, 0x20, 0x30, 0x00}, {0x40, 0x50, 0x60, 0x01});
  auto icon = context::load_default_window_icon(res);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 2u);
  EXPECT_EQ(icon->height, 1u);
  // Each B G R A pixel becomes R G B A: 10 20 30 00 turns into 30 20 10 00.
  EXPECT_EQ(icon->rgba, (std::vector<uint8_t>{0x30, 0x20, 0x10, 0x00, 0x60, 0x50, 0x40, 0x01}));
}

TEST_F(DefaultIcon, NoAlphaAtAllTakesItFromTheMask) {
  auto icon = context::load_default_window_icon(res);
  ASSERT_TRUE(icon);
  // Mask white (first byte FF) is transparent, black opaque.
  EXPECT_EQ(icon->rgba, (std::vector<uint8_t>{0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 255}));
  // Only the first byte of a mask pixel counts.
  res.mask = two({0x00, 0xFF, 0xFF, 0xFF}, {0x01, 0x00, 0x00, 0x00});
  // A first byte of 0x01 already gives alpha 0, just as 0xFF does, while 0x00 gives 255 whatever
  // the other bytes hold.
  EXPECT_EQ(context::load_default_window_icon(res)->rgba,
            (std::vector<uint8_t>{0x30, 0x20, 0x10, 255, 0x60, 0x50, 0x40, 0}));
}

TEST_F(DefaultIcon, SizeFromTheSystemWithAFloorOf32) {
  // Metrics 0 and -5 are below 1, so 32 is asked for; 1 and 48 are asked for as they are.
  for (int metric : {0, -5, 1, 48}) {
    res.icon_metric = metric;
    ASSERT_TRUE(context::load_default_window_icon(res)) << metric;
    const int expected = metric < 1 ? 32 : metric;
    EXPECT_EQ(res.loaded_cx, expected) << metric;
    EXPECT_EQ(res.loaded_cy, expected) << metric;
    // The same resource id is requested at every size.
    EXPECT_EQ(res.loaded_id, 32512u);
  }
}

// Each row breaks one step of the load. The loader must then return nothing and must have released
// whatever it took before that step.
TEST_F(DefaultIcon, EveryFailureLeavesNoIconAndNothingHeld) {
  struct Row {
    const char* name;
    void (*inject)(MemoryIconResources&);
  } rows[] = {
      {"no module", [](MemoryIconResources& r) { r.module_error = platform::kErrorInvalidHandle; }},
      {"no resource 32512", [](MemoryIconResources& r) { r.has_resource = false; }},
      {"no icon information", [](MemoryIconResources& r) { r.info_error = platform::kErrorInvalidHandle; }},
      {"monochrome", [](MemoryIconResources& r) { r.color.reset(); }},
      {"unreadable colour", [](MemoryIconResources& r) { r.read_color_error = platform::kErrorInvalidData; }},
      {"unreadable mask", [](MemoryIconResources& r) { r.read_mask_error = platform::kErrorInvalidData; }},
      {"colour of the wrong length", [](MemoryIconResources& r) { r.color->bgra.pop_back(); }},
      {"mask smaller than colour", [](MemoryIconResources& r) { r.mask = BitmapPixels{1, 1, {0, 0, 0, 0}}; }},
  };
  for (const Row& r : rows) {
    // Each row gets a fresh resource set, so one row's injection and counters never reach the
    // next, and the fixture's res stays as TearDown expects it.
    MemoryIconResources failing;
    failing.color = res.color;
    failing.mask = res.mask;
    r.inject(failing);
    EXPECT_FALSE(context::load_default_window_icon(failing)) << r.name;
    EXPECT_EQ(failing.live_icons(), 0) << r.name;
    EXPECT_EQ(failing.live_bitmaps(), 0) << r.name;
  }
}

TEST_F(DefaultIcon, MaskIsNotNeededWhenTheColourHasAlpha) {
  // The colour has its own alpha, so the failing mask read does not stop the load.
  res.color = two({1, 2, 3, 4}, {5, 6, 7, 8});
  res.read_mask_error = platform::kErrorInvalidData;
  EXPECT_TRUE(context::load_default_window_icon(res));
}

}  // namespace
