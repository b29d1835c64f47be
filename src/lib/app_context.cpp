/*
 * Assembles the constant context the shell is built from and answers two questions asked of it:
 * may a page call this plugin command, and may this URL be opened. build_app_context fills an
 * AppContext from literals and the build settings, and lends it a pointer and spans into tables
 * with static storage, so these stay valid for the whole run. check_permission and in_opener_scope
 * read the tables only through the context they are given, and both refuse whatever no entry
 * matches.
 */
#include "lib/app_context.hpp"

#include "db/library.hpp"

namespace vesko {

namespace {

// The window icon: a record in the accent colour with a light label, on
// transparent ground. '.' transparent, 'a' accent, 'b' label.
constexpr std::string_view kIconArt[kIconSize] = {
    "................",  //
    ".....aaaaaa.....",  //
    "...aaaaaaaaaa...",  //
    "..aaaaaaaaaaaa..",  //
    "..aaaaabbaaaaa..",  //
    ".aaaabbbbbbaaaa.",  //
    ".aaaabbaabbaaaa.",  //
    ".aaabba..abbaaa.",  //
    ".aaabba..abbaaa.",  //
    ".aaaabbaabbaaaa.",  //
    ".aaaabbbbbbaaaa.",  //
    "..aaaaabbaaaaa..",  //
    "..aaaaaaaaaaaa..",  //
    "...aaaaaaaaaa...",  //
    ".....aaaaaa.....",  //
    "................",  //
};

// Turns each art character into four bytes at compile time, because the result initialises a
// constexpr constant; no drawing is left for start-up.
constexpr WindowIcon make_icon() {
  WindowIcon icon{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Row 1, column 5 is the first accent pixel: (1 * 16 + 5) * 4 = 84, so bytes 84 to 87 become
      // ff 4d 8d ff.
      uint8_t* p = &icon[static_cast<size_t>((y * kIconSize + x) * 4)];
      switch (kIconArt[y][x]) {
        case 'a':
          p[0] = 0xff, p[1] = 0x4d, p[2] = 0x8d, p[3] = 0xff;
          break;
        case 'b':
          p[0] = 0xf2, p[1] = 0xf2, p[2] = 0xf5, p[3] = 0xff;
          break;
        // Other characters keep the zeros of the value-initialised icon, and alpha 0 is what makes
        // them transparent.
        default:
          break;
      }
    }
  }
  return icon;
}

constexpr WindowIcon kWindowIcon = make_icon();

// Binds an entry to the window label main and to the local origin, so a page from another origin
// gets none of the commands listed with it.
#define VESKO_ALLOW(cmd) \
  Permission {           \
    cmd, "main", true    \
  }

// The page's permissions: the default sets of the shell's core, the file
// dialogs, the URL opener and the updater, and only restart of the process
// plugin. Everything else of the shell is refused.
constexpr Permission kPermissions[] = {
    // application information
    VESKO_ALLOW("plugin:app|version"),
    VESKO_ALLOW("plugin:app|name"),
    VESKO_ALLOW("plugin:app|shell_version"),
    VESKO_ALLOW("plugin:app|identifier"),
    VESKO_ALLOW("plugin:app|bundle_type"),
    VESKO_ALLOW("plugin:app|register_listener"),
    VESKO_ALLOW("plugin:app|remove_listener"),
    VESKO_ALLOW("plugin:app|supports_multiple_windows"),
    // events
    VESKO_ALLOW("plugin:event|listen"),
    VESKO_ALLOW("plugin:event|unlisten"),
    VESKO_ALLOW("plugin:event|emit"),
    VESKO_ALLOW("plugin:event|emit_to"),
    // images
    VESKO_ALLOW("plugin:image|new"),
    VESKO_ALLOW("plugin:image|from_bytes"),
    VESKO_ALLOW("plugin:image|from_path"),
    VESKO_ALLOW("plugin:image|rgba"),
    VESKO_ALLOW("plugin:image|size"),
    // menus
    VESKO_ALLOW("plugin:menu|new"),
    VESKO_ALLOW("plugin:menu|append"),
    VESKO_ALLOW("plugin:menu|prepend"),
    VESKO_ALLOW("plugin:menu|insert"),
    VESKO_ALLOW("plugin:menu|remove"),
    VESKO_ALLOW("plugin:menu|remove_at"),
    VESKO_ALLOW("plugin:menu|items"),
    VESKO_ALLOW("plugin:menu|get"),
    VESKO_ALLOW("plugin:menu|popup"),
    VESKO_ALLOW("plugin:menu|create_default"),
    VESKO_ALLOW("plugin:menu|set_as_app_menu"),
    VESKO_ALLOW("plugin:menu|set_as_window_menu"),
    VESKO_ALLOW("plugin:menu|set_as_windows_menu_for_nsapp"),
    VESKO_ALLOW("plugin:menu|set_as_help_menu_for_nsapp"),
    VESKO_ALLOW("plugin:menu|text"),
    VESKO_ALLOW("plugin:menu|set_text"),
    VESKO_ALLOW("plugin:menu|is_enabled"),
    VESKO_ALLOW("plugin:menu|set_enabled"),
    VESKO_ALLOW("plugin:menu|set_accelerator"),
    VESKO_ALLOW("plugin:menu|is_checked"),
    VESKO_ALLOW("plugin:menu|set_checked"),
    VESKO_ALLOW("plugin:menu|set_icon"),
    // paths
    VESKO_ALLOW("plugin:path|resolve_directory"),
    VESKO_ALLOW("plugin:path|resolve"),
    VESKO_ALLOW("plugin:path|normalize"),
    VESKO_ALLOW("plugin:path|join"),
    VESKO_ALLOW("plugin:path|dirname"),
    VESKO_ALLOW("plugin:path|extname"),
    VESKO_ALLOW("plugin:path|basename"),
    VESKO_ALLOW("plugin:path|is_absolute"),
    // resources
    VESKO_ALLOW("plugin:resources|close"),
    // tray
    VESKO_ALLOW("plugin:tray|new"),
    VESKO_ALLOW("plugin:tray|get_by_id"),
    VESKO_ALLOW("plugin:tray|remove_by_id"),
    VESKO_ALLOW("plugin:tray|set_icon"),
    VESKO_ALLOW("plugin:tray|set_icon_as_template"),
    VESKO_ALLOW("plugin:tray|set_icon_with_as_template"),
    VESKO_ALLOW("plugin:tray|set_menu"),
    VESKO_ALLOW("plugin:tray|set_show_menu_on_left_click"),
    VESKO_ALLOW("plugin:tray|set_temp_dir_path"),
    VESKO_ALLOW("plugin:tray|set_title"),
    VESKO_ALLOW("plugin:tray|set_tooltip"),
    VESKO_ALLOW("plugin:tray|set_visible"),
    // web view
    VESKO_ALLOW("plugin:webview|get_all_webviews"),
    VESKO_ALLOW("plugin:webview|webview_position"),
    VESKO_ALLOW("plugin:webview|webview_size"),
    VESKO_ALLOW("plugin:webview|internal_toggle_devtools"),
    // window, read only, and the maximize toggle
    VESKO_ALLOW("plugin:window|activity_name"),
    VESKO_ALLOW("plugin:window|available_monitors"),
    VESKO_ALLOW("plugin:window|current_monitor"),
    VESKO_ALLOW("plugin:window|cursor_position"),
    VESKO_ALLOW("plugin:window|get_all_windows"),
    VESKO_ALLOW("plugin:window|inner_position"),
    VESKO_ALLOW("plugin:window|inner_size"),
    VESKO_ALLOW("plugin:window|is_always_on_top"),
    VESKO_ALLOW("plugin:window|is_closable"),
    VESKO_ALLOW("plugin:window|is_decorated"),
    VESKO_ALLOW("plugin:window|is_enabled"),
    VESKO_ALLOW("plugin:window|is_focused"),
    VESKO_ALLOW("plugin:window|is_fullscreen"),
    VESKO_ALLOW("plugin:window|is_maximizable"),
    VESKO_ALLOW("plugin:window|is_maximized"),
    VESKO_ALLOW("plugin:window|is_minimizable"),
    VESKO_ALLOW("plugin:window|is_minimized"),
    VESKO_ALLOW("plugin:window|is_resizable"),
    VESKO_ALLOW("plugin:window|is_visible"),
    VESKO_ALLOW("plugin:window|monitor_from_point"),
    VESKO_ALLOW("plugin:window|outer_position"),
    VESKO_ALLOW("plugin:window|outer_size"),
    VESKO_ALLOW("plugin:window|primary_monitor"),
    VESKO_ALLOW("plugin:window|scale_factor"),
    VESKO_ALLOW("plugin:window|scene_identifier"),
    VESKO_ALLOW("plugin:window|theme"),
    VESKO_ALLOW("plugin:window|title"),
    VESKO_ALLOW("plugin:window|internal_toggle_maximize"),
    // file dialogs
    VESKO_ALLOW("plugin:dialog|message"),
    VESKO_ALLOW("plugin:dialog|open"),
    VESKO_ALLOW("plugin:dialog|save"),
    // URL opener
    VESKO_ALLOW("plugin:opener|open_url"),
    VESKO_ALLOW("plugin:opener|reveal_item_in_dir"),
    // process
    VESKO_ALLOW("plugin:process|restart"),
    // updater
    VESKO_ALLOW("plugin:updater|check"),
    VESKO_ALLOW("plugin:updater|download"),
    VESKO_ALLOW("plugin:updater|install"),
    VESKO_ALLOW("plugin:updater|download_and_install"),
};
// Adding or removing an entry stops the build until this number is changed too, so the set of
// permissions cannot change by one unnoticed line.
static_assert(std::size(kPermissions) == 102);

#undef VESKO_ALLOW

// Patterns are matched against the whole URL, so the scheme has to stand at its very start, and a
// file: URL fits none of them. Characters are compared exactly, so case counts.
constexpr std::string_view kOpenerScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// '*' matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Only the latest star is remembered: star is its place in the pattern and mark the end of the
  // text it has swallowed so far. On a mismatch that star takes one more character and matching
  // resumes after it, without recursion. With *ab against aab, the first a matches, b fails
  // against the second a, the star swallows one character, and ab then matches the rest.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The run starts empty, so a star also matches nothing: mailto:* accepts a bare mailto: too.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over here means the text ran out first, as with tel:* against tel.
  return p == pattern.size();
}

}  // namespace

AppContext build_app_context(EmbeddedAssetTable assets) {
  AppContext c;
  const BuildSettings& settings = build_settings();
  // The version text and its three numbers are separate literals, so a new version has to change
  // all of them together; the same goes for the two product names.
  c.package = PackageInfo{
      .product_name = "Vesko Studio",
      .name = "Vesko Studio",
      .version = "0.4.0",
      .major = 0,
      .minor = 4,
      .patch = 0,
      .package_name = "app",
      .authors = settings.authors,
      .description = settings.description,
  };
  c.identifier = kAppIdentifier;
  WindowConfig main;
  // This label has to equal the window name inside VESKO_ALLOW, because check_permission compares
  // window names exactly; a page reported under another label is refused every command of the
  // table.
  main.label = "main";
  main.page = "index.html";
  main.title = "Vesko // Studio";
  main.width = 1280.0;
  main.height = 800.0;
  c.windows.push_back(main);
  c.build = BuildConfig{"../dist", "http://localhost:1420/"};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  // Endpoint, key and install mode are copied into strings that the updater settings own, whereas
  // authors and description above stay views into the build settings.
  c.updater.endpoints = {"https://" + std::string(settings.update_host) +
                         "/downloads/studio-latest.json"};
  c.updater.pubkey = std::string(settings.update_pubkey);
  c.updater.windows_install_mode = std::string(settings.update_install_mode);
  // The context owns this heap copy of the table, and the unique_ptr makes AppContext movable but
  // not copyable.
  c.assets = std::make_unique<const EmbeddedAssetTable>(assets);
  c.default_icon = &kWindowIcon;
  c.permissions = kPermissions;
  c.opener_scope = kOpenerScope;
  return c;
}

// Refusal is the default: a single entry has to fit by command, window and origin together. The
// command is compared exactly, with no wildcards, and the error text is the same whichever of the
// three failed.
Result<void> check_permission(const AppContext& context, std::string_view window_label,
                              bool local_origin, std::string_view command) {
  for (const Permission& p : context.permissions) {
    if (p.command == command && p.window == window_label && (local_origin || !p.local_only)) {
      return ok();
    }
  }
  return Err(std::string(command) + " not allowed by the permission table");
}

bool in_opener_scope(const AppContext& context, std::string_view url) {
  for (std::string_view pattern : context.opener_scope) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

}  // namespace vesko
