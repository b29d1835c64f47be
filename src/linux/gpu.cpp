#include "linux/gpu.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace vesko {

namespace {

// Whether `dir` holds an entry whose name starts with `prefix`; a folder that
// can't be read holds none.
bool holds(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool gl_is_software_only(const std::filesystem::path& dev) {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced && *forced && std::string_view(forced) != "0") return true;
  // NVIDIA's own driver draws in hardware through its devices, with or
  // without a render node.
  return !holds(dev / "dri", "renderD") && !holds(dev, "nvidia");
}

bool paint_on_cpu_without_gpu(const std::filesystem::path& dev) {
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return false;
  if (!gl_is_software_only(dev)) return false;
  // Painting through llvmpipe costs cores for what Skia's own raster does
  // cheaply, and its workers have been seen to fault inside Mesa, taking the
  // page's process with them. The page's process inherits this.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  return true;
}

}  // namespace vesko
