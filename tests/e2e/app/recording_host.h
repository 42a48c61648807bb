// A window host that passes everything to the real one and writes down, one JSON line each, what
// reaches the page and what it gets back: page loads, events delivered to the page's listeners,
// the answer to every page call, and the commands given to the windows.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "trellis/host.h"

namespace e2e {

class Recorder {
 public:
  explicit Recorder(const std::string& path);
  ~Recorder();
  void line(const std::string& json_text);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

std::shared_ptr<trellis::Host> recording_host(std::shared_ptr<trellis::Host> real,
                                              std::shared_ptr<Recorder> recorder);

}  // namespace e2e
