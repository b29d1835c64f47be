// The application context: everything the shell is built from. Every value is a
// constant of the program; the updater's host, key and install mode are build
// settings (CMake cache variables VESKO_UPDATE_*).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/embedded_assets.hpp"
#include "lib/result.hpp"

namespace vesko {

struct PackageInfo {
  std::string_view product_name;  // the configured product name
  std::string_view name;          // the same name, as the package information carries it
  std::string_view version;       // semantic version text
  int major = 0, minor = 0, patch = 0;
  std::string_view package_name;
  std::string_view authors;
  std::string_view description;
};

// One window. Only the label, page, title and size differ from a plain GTK
// top-level window with a web view.
struct WindowConfig {
  std::string_view label;
  std::string_view page;  // a path of the embedded assets
  bool create_at_start = true;
  std::string_view title;
  double width = 0, height = 0;  // inner size, logical pixels
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, decorations = true, shadow = true;
  bool fullscreen = false, maximized = false;
  bool transparent = false, always_on_top = false, always_on_bottom = false;
  bool file_drop = true;
  bool zoom_hotkeys = false;
  bool scripts = true;
};

struct BuildConfig {
  std::string_view frontend_dist;  // relative to the native project, src/
  std::string_view dev_url;        // for working on the page only; the program never loads it
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string windows_install_mode;
};

// The values of the VESKO_UPDATE_* build settings, and of VESKO_AUTHORS and
// VESKO_DESCRIPTION.
struct BuildSettings {
  std::string_view update_host;
  std::string_view update_pubkey;
  std::string_view update_install_mode;
  std::string_view authors;
  std::string_view description;
};
const BuildSettings& build_settings();

// One operation of the shell or a plugin that the page may call, by its bridge
// command name ("plugin:<plugin>|<operation>").
struct Permission {
  std::string_view command;
  std::string_view window;  // the only window it is granted to
  bool local_only = true;   // granted to the embedded page's origin only
};

inline constexpr int kIconSize = 16;
using WindowIcon = std::array<uint8_t, kIconSize * kIconSize * 4>;  // RGBA, rows from the top

struct AppContext {
  PackageInfo package;
  std::string_view identifier;
  std::vector<WindowConfig> windows;
  BuildConfig build;
  std::vector<std::string_view> bundle_icons;  // relative to src/: src/icons (make_icons.py)
  UpdaterSettings updater;
  std::unique_ptr<const EmbeddedAssetTable> assets;
  const WindowIcon* default_icon = nullptr;
  std::span<const Permission> permissions;
  std::span<const std::string_view> opener_scope;  // "scheme:*" patterns
};

// Built once, on the context-creation thread. Reads nothing from outside.
AppContext build_app_context(EmbeddedAssetTable assets);

// Whether the permission table lets a page call a plugin command. Error: the
// refusal text "{command} not allowed by the permission table".
Result<void> check_permission(const AppContext& context, std::string_view window_label,
                              bool local_origin, std::string_view command);

// Whether the URL opener may open this URL (matches one pattern of the scope).
bool in_opener_scope(const AppContext& context, std::string_view url);

}  // namespace vesko
