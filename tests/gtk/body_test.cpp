// Reading a page call's body: the whole of it, or an error when the stream fails on the way, so
// that a body cut short never reaches a command as if it were complete. Real GIO streams: a
// memory stream, a gzip stream cut in the middle, a folder read as a file.
#include "trellis/host/gtk/host_impl.h"

#include <gtest/gtest.h>

#include <gio/gunixinputstream.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using trellis::Bytes;
using trellis::gtk::detail::read_all;

Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return b;
}

GInputStream* memory_stream(const Bytes& bytes) {
  return g_memory_input_stream_new_from_bytes(g_bytes_new(bytes.data(), bytes.size()));
}

// The gzip form of `bytes`, through GIO's own compressor.
Bytes gzipped(const Bytes& bytes) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 6);
  GInputStream* in = g_converter_input_stream_new(memory_stream(bytes), G_CONVERTER(compressor));
  auto out = read_all(in);
  g_object_unref(in);
  g_object_unref(compressor);
  return out.value();
}

// A stream that yields the first bytes of `gzip` unpacked, then fails: its input ends early.
GInputStream* cut_gzip_stream(const Bytes& gzip) {
  Bytes half(gzip.begin(), gzip.begin() + gzip.size() / 2);
  GZlibDecompressor* d = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  GInputStream* s = g_converter_input_stream_new(memory_stream(half), G_CONVERTER(d));
  g_object_unref(d);
  return s;
}

TEST(CallBody, IsReadWholeOrNotAtAll) {
  const Bytes big = pattern(300 * 1024);
  const Bytes gzip = gzipped(big);
  {
    // The cut stream hands over more than a whole chunk before it fails.
    GInputStream* cut = cut_gzip_stream(gzip);
    std::size_t before = 0;
    guint8 buf[4096];
    for (gssize n; (n = g_input_stream_read(cut, buf, sizeof buf, nullptr, nullptr)) > 0;)
      before += n;
    g_object_unref(cut);
    ASSERT_GT(before, 64u * 1024);
  }
  struct Row {
    const char* name;
    std::function<GInputStream*()> stream;
    std::optional<Bytes> body;  // nothing: the read fails
  } rows[] = {
      {"empty", [] { return memory_stream({}); }, Bytes{}},
      {"one chunk exactly", [] { return memory_stream(pattern(64 * 1024)); }, pattern(64 * 1024)},
      {"several chunks", [&] { return memory_stream(big); }, big},
      {"gzip whole",
       [&] {
         GZlibDecompressor* d = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
         GInputStream* s = g_converter_input_stream_new(memory_stream(gzip), G_CONVERTER(d));
         g_object_unref(d);
         return s;
       },
       big},
      {"gzip cut in the middle", [&] { return cut_gzip_stream(gzip); }, std::nullopt},
      {"a folder read as a file",
       [] { return g_unix_input_stream_new(::open("/", O_RDONLY | O_DIRECTORY), TRUE); },
       std::nullopt},
  };
  for (const Row& row : rows) {
    GInputStream* stream = row.stream();
    auto body = read_all(stream);
    g_object_unref(stream);
    if (row.body) {
      ASSERT_TRUE(body.ok()) << row.name << ": " << body.error();
      EXPECT_EQ(*body, *row.body) << row.name;
    } else {
      EXPECT_FALSE(body.ok()) << row.name << ": a body of " << body->size() << " bytes passed";
      if (!body.ok()) {
        EXPECT_FALSE(body.error().empty()) << row.name;
      }
    }
  }
}

}  // namespace
