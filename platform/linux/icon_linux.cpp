// Icon resources from registered .ico files, decoded the way LoadImageW and GetIconInfo present
// them: a colour bitmap and a mask for a colour entry, only a double-height mask for a 1-bit one.
#include "platform/linux/icon_linux.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {

constexpr Win32Error kBad = kErrorInvalidData;

// Reads a little-endian value. Neither reader checks bounds, so each caller checks the buffer size
// before reading.
uint32_t le16(std::span<const uint8_t> b, std::size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  // The top byte is widened to uint32_t first, so a byte of 0x80 or more shifted by 24 stays
  // unsigned instead of overflowing int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// One directory entry of the .ico file: its declared size, its bit count and its image bytes,
// which are a view into the file's own bytes.
struct Entry {
  int width, height, bit_count;
  std::span<const uint8_t> image;
};

// A PNG-compressed entry begins with the PNG signature instead of a BITMAPINFOHEADER. decode_ico
// recognises it this way and skips it.
bool is_png(std::span<const uint8_t> image) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return image.size() >= 8 && std::equal(kSignature, kSignature + 8, image.begin());
}

void put(BitmapPixels& bm, uint32_t x, uint32_t y, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  // Pixels are row-major, four bytes each in B, G, R, A order. x and y must lie inside bm.
  uint8_t* p = &bm.bgra[(std::size_t(y) * bm.width + x) * 4];
  p[0] = b, p[1] = g, p[2] = r, p[3] = a;
}

BitmapPixels blank(uint32_t w, uint32_t h) {
  // The bitmap is zero-filled, so every pixel that is not set later stays black with alpha 0.
  return BitmapPixels{w, h, std::vector<uint8_t>(std::size_t(w) * h * 4, 0)};
}

// Reads 1-bit rows stored from the bottom up into rows top .. top+h of `out` as black/white.
void read_mono_rows(std::span<const uint8_t> bits, uint32_t w, uint32_t h, BitmapPixels& out,
                    uint32_t top) {
  // Each 1-bit row is padded to whole 4-byte words: w=20 takes 4 bytes, w=40 takes 8.
  const std::size_t stride = (w + 31) / 32 * 4;
  for (uint32_t row = 0; row < h; ++row) {
    // Rows are stored bottom-up, so output row 0 comes from the last stored line.
    const uint8_t* line = &bits[stride * (h - 1 - row)];
    for (uint32_t x = 0; x < w; ++x) {
      // The most significant bit is the leftmost pixel. A set bit becomes white (0xFF) and a clear
      // bit black, both with alpha 0.
      uint8_t v = (line[x / 8] >> (7 - x % 8)) & 1 ? 0xFF : 0x00;
      put(out, x, top + row, v, v, v, 0);
    }
  }
}

// Decodes one entry laid out as a BITMAPINFOHEADER, an optional palette, the XOR (colour) rows and
// then the AND mask rows, all bottom-up. The header's height counts both the XOR and AND blocks,
// which is why it is halved.
base::Result<DecodedIcon, Win32Error> decode_dib(std::span<const uint8_t> dib) {
  if (dib.size() < 40) return base::unexpected(kBad);
  const uint32_t header = le32(dib, 0);
  const int32_t width = int32_t(le32(dib, 4)), height2 = int32_t(le32(dib, 8));
  const uint32_t bpp = le16(dib, 14), compression = le32(dib, 16), used = le32(dib, 32);
  // Only uncompressed (BI_RGB) entries are accepted, with a width of 1..1024 and an even height
  // whose half is at most 1024.
  if (header < 40 || header > dib.size() || width <= 0 || width > 1024 || height2 <= 0 ||
      height2 % 2 || height2 / 2 > 1024 || compression != 0)
    return base::unexpected(kBad);
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return base::unexpected(kBad);
  const uint32_t w = uint32_t(width), h = uint32_t(height2 / 2);
  // The palette length is biClrUsed when it is set, otherwise 2^bpp. For example, 4 bpp with
  // used=0 gives 16 entries (64 bytes). The 24-bit and 32-bit forms have no palette.
  const std::size_t colours = bpp <= 8 ? (used ? used : 1u << bpp) : 0;
  if (colours > 256) return base::unexpected(kBad);
  // The palette starts right after a header of `header` bytes, which may be longer than 40.
  const std::size_t palette_at = header, xor_at = palette_at + colours * 4;
  // For example, w=20 at 24 bpp is 480 bits, which rounds up to a 60-byte row.
  const std::size_t xor_stride = (std::size_t(w) * bpp + 31) / 32 * 4;
  const std::size_t and_at = xor_at + xor_stride * h;
  const std::size_t and_stride = (w + 31) / 32 * 4;
  // Palette, XOR and AND blocks lie end to end, so this one check proves that every later read is
  // in range.
  if (and_at + and_stride * h > dib.size()) return base::unexpected(kBad);

  DecodedIcon out;
  if (bpp == 1) {
    // A monochrome icon: GetIconInfo gives only a mask bitmap, AND half above XOR half.
    out.mask = blank(w, 2 * h);
    // The AND rows fill the top h rows and the XOR rows fill the bottom h rows of the
    // double-height mask.
    read_mono_rows(dib.subspan(and_at), w, h, out.mask, 0);
    read_mono_rows(dib.subspan(xor_at), w, h, out.mask, h);
    return out;
  }
  // For a colour entry, the mask is w x h and comes only from the AND bits.
  out.mask = blank(w, h);
  read_mono_rows(dib.subspan(and_at), w, h, out.mask, 0);
  BitmapPixels color = blank(w, h);
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* line = &dib[xor_at + xor_stride * (h - 1 - row)];
    for (uint32_t x = 0; x < w; ++x) {
      if (bpp == 32) {
        const uint8_t* p = line + x * 4;
        // Only 32-bit pixels keep the alpha stored in the file.
        put(color, x, row, p[0], p[1], p[2], p[3]);
        continue;
      }
      if (bpp == 24) {
        const uint8_t* p = line + x * 3;
        // 24-bit pixels and palette pixels get alpha 0.
        put(color, x, row, p[0], p[1], p[2], 0);
        continue;
      }
      // At 4 bpp there are two pixels per byte, high nibble first. A byte of 0xAB gives index 0xA
      // at even x and 0xB at odd x.
      std::size_t index = bpp == 8 ? line[x] : (line[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F;
      // A palette index past the palette's length fails the whole decode.
      if (index >= colours) return base::unexpected(kBad);
      const uint8_t* p = &dib[palette_at + index * 4];
      put(color, x, row, p[0], p[1], p[2], 0);
    }
  }
  out.color = std::move(color);
  return out;
}

// Nearest-neighbour resampling: the source row is y*src.height/h and the source column is
// x*src.width/w. Scaling 32 to 16 takes output row 5 from source row 10. A size match returns the
// source unchanged.
BitmapPixels scale(const BitmapPixels& src, uint32_t w, uint32_t h) {
  if (src.width == w && src.height == h) return src;
  BitmapPixels out = blank(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p =
          &src.bgra[(std::size_t(y) * src.height / h * src.width + std::size_t(x) * src.width / w) * 4];
      put(out, x, y, p[0], p[1], p[2], p[3]);
    }
  }
  return out;
}

// The registered .ico files by resource id.
std::mutex& registry_mutex() {
  // The map returned by registered() is only touched while this mutex is held.
  static std::mutex m;
  return m;
}
std::map<uint32_t, std::span<const uint8_t>>& registered() {
  // The map holds views, not copies, so the registered bytes must outlive their registration.
  static std::map<uint32_t, std::span<const uint8_t>> files;
  return files;
}

constexpr ModuleHandle kThisModule{1};

// Icon and bitmap handles are drawn from the single counter next_, so a value never names both an
// icon and a bitmap. Both maps are only touched while mutex_ is held.
class IcoResources final : public IconResources {
 public:
  int get_system_metrics(int index) override {
    // Reports 32 for the icon width and height metrics and 0 for any other index.
    return index == kSmCxIcon || index == kSmCyIcon ? 32 : 0;
  }

  // This is the only module handle that load_image_icon accepts.
  base::Result<ModuleHandle, Win32Error> get_module_handle() override { return kThisModule; }

  base::Result<IconHandle, Win32Error> load_image_icon(ModuleHandle module, uint32_t id, int cx,
                                                       int cy, uint32_t) override {
    // The last argument (the load flags) is ignored.
    if (module.value != kThisModule.value) return base::unexpected(kErrorInvalidHandle);
    std::span<const uint8_t> file;
    {
      std::lock_guard lock(registry_mutex());
      auto it = registered().find(id);
      if (it == registered().end()) return base::unexpected(kErrorResourceNameNotFound);
      // The span is copied out under the registry lock, and decoding runs after that lock is
      // released.
      file = it->second;
    }
    auto icon = decode_ico(file, cx, cy);
    if (!icon) return base::unexpected(icon.error());
    std::lock_guard lock(mutex_);
    uint64_t h = next_++;
    icons_.emplace(h, std::move(*icon));
    return IconHandle{h};
  }

  base::Result<IconInfo, Win32Error> get_icon_info(IconHandle icon) override {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(icon.value);
    if (it == icons_.end()) return base::unexpected(kErrorInvalidHandle);
    // Copies, as GetIconInfo makes: the caller deletes them.
    IconInfo info;
    // Each call adds fresh bitmap entries. They stay until delete_object is called, even after
    // destroy_icon.
    if (it->second.color) info.color = add_bitmap(*it->second.color);
    info.mask = add_bitmap(it->second.mask);
    return info;
  }

  base::Result<BitmapPixels, Win32Error> read_bitmap_pixels(BitmapHandle bitmap) override {
    std::lock_guard lock(mutex_);
    auto it = bitmaps_.find(bitmap.value);
    if (it == bitmaps_.end()) return base::unexpected(kErrorInvalidHandle);
    return it->second;
  }

  void delete_object(BitmapHandle bitmap) override {
    std::lock_guard lock(mutex_);
    bitmaps_.erase(bitmap.value);
  }

  void destroy_icon(IconHandle icon) override {
    std::lock_guard lock(mutex_);
    icons_.erase(icon.value);
  }

 private:
  // Callers must already hold mutex_.
  BitmapHandle add_bitmap(const BitmapPixels& pixels) {
    uint64_t h = next_++;
    bitmaps_.emplace(h, pixels);
    return BitmapHandle{h};
  }

  std::mutex mutex_;
  std::map<uint64_t, DecodedIcon> icons_;
  std::map<uint64_t, BitmapPixels> bitmaps_;
  uint64_t next_ = 1;
};

}  // namespace

// Checks the requested size (1..1024) and the header (reserved 0, type 1), then reads `count`
// 16-byte directory entries that follow the 6-byte header.
base::Result<DecodedIcon, Win32Error> decode_ico(std::span<const uint8_t> ico, int cx, int cy) {
  if (cx <= 0 || cy <= 0 || cx > 1024 || cy > 1024) return base::unexpected(kErrorInvalidParameter);
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return base::unexpected(kBad);
  const uint32_t count = le16(ico, 4);
  if (ico.size() < 6 + std::size_t(count) * 16) return base::unexpected(kBad);
  std::optional<Entry> best;
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + std::size_t(i) * 16;
    const uint32_t size = le32(ico, at + 8), offset = le32(ico, at + 12);
    // The comparison is written as a subtraction so that offset+size cannot wrap. Any one entry
    // pointing outside the file fails the whole file.
    if (offset > ico.size() || size > ico.size() - offset) return base::unexpected(kBad);
    // A width or height byte of 0 stands for 256.
    Entry e{ico[at] ? ico[at] : 256, ico[at + 1] ? ico[at + 1] : 256, int(le16(ico, at + 6)),
            ico.subspan(offset, size)};
    if (is_png(e.image)) continue;
    // The distance is |w-cx|+|h-cy|. For a 32x32 request, a 48x48 entry and a 16x16 entry both
    // score 32, and the tie goes to the higher bit count. On a full tie the earlier entry stays.
    auto distance = [&](const Entry& x) { return std::abs(x.width - cx) + std::abs(x.height - cy); };
    if (!best || distance(e) < distance(*best) ||
        (distance(e) == distance(*best) && e.bit_count > best->bit_count))
      best = e;
  }
  // A file with no entries, or with only PNG entries, has no usable entry.
  if (!best) return base::unexpected(kBad);
  auto icon = decode_dib(best->image);
  if (!icon) return icon;
  const uint32_t w = uint32_t(cx), h = uint32_t(cy);
  if (icon->color) {
    icon->color = scale(*icon->color, w, h);
    icon->mask = scale(icon->mask, w, h);
  } else {
    // The monochrome mask is scaled to 2h so that each half becomes h rows. Output rows y<h map to
    // y*2sh/2h < sh, so they come only from the AND half.
    icon->mask = scale(icon->mask, w, 2 * h);
  }
  return icon;
}

std::unique_ptr<IconResources> make_icon_resources() { return std::make_unique<IcoResources>(); }

// Registering an id again replaces the earlier file.
void register_icon_resource(uint32_t id, std::span<const uint8_t> ico_file) {
  std::lock_guard lock(registry_mutex());
  registered()[id] = ico_file;
}

}  // namespace platform
