/*
 * Checks when GL counts as software only and when painting is moved to the CPU. Each table row
 * creates its devices as empty files in a scratch folder and sets two environment variables
 * through scoped guards. Both functions then run on that folder, and the second one's effect on
 * WEBKIT_SKIA_ENABLE_CPU_RENDERING is read back. The guards restore the environment after each
 * row, so no row sees another's settings.
 */
#include "linux/gpu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace vesko {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer from
    // getenv. An unset variable leaves old_ empty, which differs from one set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Also undoes whatever the tested code wrote to the variable in the meantime.
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Not copied, so the name must outlive the guard; the test passes string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Gpu, SoftwareOnlyWithoutARenderNodeOrNvidiaDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;  // files under the device folder
    std::optional<std::string> always_software;
    bool software;
    std::optional<std::string> cpu_rendering;  // WEBKIT_SKIA_ENABLE_CPU_RENDERING before
    // Expected result of paint_on_cpu_without_gpu, and whether the variable ends up as "1".
    bool chosen;
  };
  const Case cases[] = {
      {"no device at all (a virtual machine, Xvfb)", {}, std::nullopt, true, std::nullopt, true},
      {"a display card without a render node",
       {"dri/card0"},
       std::nullopt,
       true,
       std::nullopt,
       true},
      {"a render node", {"dri/card0", "dri/renderD128"}, std::nullopt, false, std::nullopt, false},
      {"NVIDIA's own devices", {"nvidia0", "nvidiactl"}, std::nullopt, false, std::nullopt, false},
      {"software asked for over a render node", {"dri/renderD128"}, "1", true, std::nullopt, true},
      {"software not asked for", {"dri/renderD128"}, "0", false, std::nullopt, false},
      {"the user's own choice is kept", {}, std::nullopt, true, "0", false},
  };
  for (const Case& c : cases) {
    test::ScratchDir dev;
    for (const std::string& f : c.devices) {
      fs::create_directories((dev.path() / f).parent_path());
      std::ofstream(dev.path() / f) << "";
    }
    EnvVar software("LIBGL_ALWAYS_SOFTWARE", c.always_software);
    EnvVar cpu("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.cpu_rendering);
    EXPECT_EQ(gl_is_software_only(dev.path()), c.software) << c.name;
    EXPECT_EQ(paint_on_cpu_without_gpu(dev.path()), c.chosen) << c.name;
    const char* now = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    // If nothing was chosen, the earlier state must remain, be it unset or "0" as in the last row.
    const std::optional<std::string> want =
        c.chosen ? std::optional<std::string>("1") : c.cpu_rendering;
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, want) << c.name;
  }
}

}  // namespace
}  // namespace vesko
