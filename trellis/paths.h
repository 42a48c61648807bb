// The application's folders: the OS folders joined with the application identifier, and the
// user's Downloads folder. Callable from any thread.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <memory>
#include <string>

namespace trellis {

namespace detail {
class Core;
}

enum class KnownFolder { roaming_app_data, local_app_data, downloads };

using PathResult = base::Result<std::filesystem::path, std::string>;

class PathResolver {
 public:
  PathResult app_data_dir() const;        // roaming application data / identifier
  PathResult app_local_data_dir() const;  // local application data / identifier
  PathResult download_dir() const;        // the user's Downloads folder

 private:
  friend class App;
  explicit PathResolver(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace trellis
