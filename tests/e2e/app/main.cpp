// The program's own start-up on the desktop host, with a test page in place of the console and a
// host that writes down what reaches the page (PELM_E2E_REPORT names the file). Everything else is
// the product's: the plugins, the states, the handlers, the dispatcher and the context.
#include <brotli/encode.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/lib/assembly.h"
#include "src/lib/desktop_host.h"
#include "tests/e2e/app/recording_host.h"

namespace {

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::abort();
  }
  out.resize(size);
  return out;
}

// Every file of the page folder under "/<name>".
context::AssetTable page_assets(const std::filesystem::path& folder) {
  std::vector<context::AssetTable::FixtureEntry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entries.push_back({"/" + entry.path().filename().string(), brotli(bytes), bytes.size()});
  }
  return context::AssetTable(std::move(entries), {}, {});
}

}  // namespace

int main() {
  const char* report = std::getenv("PELM_E2E_REPORT");
  auto recorder = std::make_shared<e2e::Recorder>(report ? report : "/dev/null");
  lib::RunOptions options;
  options.make_host = [recorder]() -> base::Result<std::shared_ptr<trellis::Host>, std::string> {
    auto host = lib::make_desktop_host();
    if (!host) return host;
    return e2e::recording_host(std::move(*host), recorder);
  };
  options.env = lib::product_environment();
  options.assets = [] { return page_assets(E2E_PAGE_DIR); };
  return lib::run_with(std::move(options));
}
