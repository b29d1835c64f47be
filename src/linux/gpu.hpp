// How the web view paints on a machine without a graphics processor.
#pragma once

#include <filesystem>

namespace vesko {

// Whether OpenGL can only be drawn in software here (Mesa's llvmpipe): the
// device folder `dev` has no DRM render node and no NVIDIA device, or
// LIBGL_ALWAYS_SOFTWARE asks for software.
bool gl_is_software_only(const std::filesystem::path& dev = "/dev");

// Before WebKit starts: where OpenGL is software only, the page is painted
// with Skia on the processor instead of through that emulated graphics
// processor, unless WEBKIT_SKIA_ENABLE_CPU_RENDERING already says otherwise.
// Answers whether it chose so.
bool paint_on_cpu_without_gpu(const std::filesystem::path& dev = "/dev");

}  // namespace vesko
