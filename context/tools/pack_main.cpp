// pelm_asset_pack PAGE_FOLDER BLOB ASSEMBLY INDEX
// Packs the page folder into the embedded asset table: BLOB gets the Brotli streams, ASSEMBLY
// the source that pulls BLOB into the program, INDEX the C++ index of keys and hashes.
#include "context/tools/pack.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Writes under a temporary name first, so an interrupted build leaves no half file behind.
bool write_file(const fs::path& path, const std::string& bytes) {
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "pelm_asset_pack: cannot write %s\n", temp.string().c_str());
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    std::fprintf(stderr, "pelm_asset_pack: cannot rename %s: %s\n", temp.string().c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pelm_asset_pack PAGE_FOLDER BLOB ASSEMBLY INDEX\n");
    return 2;
  }
  auto files = context::pack::read_page_folder(argv[1]);
  if (!files) {
    std::fprintf(stderr, "pelm_asset_pack: %s\n", files.error().c_str());
    return 1;
  }
  auto pack = context::pack::build_pack(std::move(*files));
  if (!pack) {
    std::fprintf(stderr, "pelm_asset_pack: %s\n", pack.error().c_str());
    return 1;
  }
  bool ok = write_file(argv[2], context::pack::blob_of(*pack)) &&
            write_file(argv[3], context::pack::assembly_for(argv[2])) &&
            write_file(argv[4], context::pack::index_source_for(*pack));
  return ok ? 0 : 1;
}
