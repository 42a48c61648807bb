// asset_get decompresses afresh on every call: this is the cost of one request for a file.
#include "context/assets.h"

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <algorithm>

namespace {

void run(benchmark::State& state, const context::AssetTable& table, std::string_view key) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = table.asset_get(key);
    if (!file) {
      state.SkipWithError("asset_get failed");
      return;
    }
    bytes = file->size();
    benchmark::DoNotOptimize(file->data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
  state.SetLabel(std::string(key) + ", " + std::to_string(bytes) + " bytes");
}

// The largest file of the page folder compiled into this program.
void BM_AssetGetLargestEmbedded(benchmark::State& state) {
  static const context::AssetTable table = context::AssetTable::embedded();
  auto entries = table.asset_iter();
  auto largest = std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.unpacked_size.value_or(0) < b.unpacked_size.value_or(0);
  });
  if (largest == entries.end()) {
    state.SkipWithError("the table is empty");
    return;
  }
  run(state, table, largest->key);
}
BENCHMARK(BM_AssetGetLargestEmbedded);

// A script-like file the size of a full console bundle (about 1.2 MB), packed as the build does.
void BM_AssetGetBundleSizedScript(benchmark::State& state) {
  static const context::AssetTable table = [] {
    std::string script;
    for (unsigned i = 0; script.size() < 1'200'000; ++i) {
      script += "export function handler" + std::to_string(i) + "(event) { return event.detail * " +
                std::to_string(i * 2654435761u % 1000) + " + state[\"k" + std::to_string(i % 97) +
                "\"]; }\n";
    }
    std::string stored(BrotliEncoderMaxCompressedSize(script.size()), '\0');
    std::size_t size = stored.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, script.size(),
                          reinterpret_cast<const std::uint8_t*>(script.data()), &size,
                          reinterpret_cast<std::uint8_t*>(stored.data()));
    stored.resize(size);
    return context::AssetTable({{"/assets/bundle.js", stored, script.size()}}, {}, {});
  }();
  run(state, table, "/assets/bundle.js");
}
BENCHMARK(BM_AssetGetBundleSizedScript);

}  // namespace
