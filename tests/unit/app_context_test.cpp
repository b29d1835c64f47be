/*
 * Pins the configuration that build_app_context produces, so that a change to it has to be made
 * here too. Two table-driven tests pass the built context to the permission check and to the
 * opener's URL check, covering refusals as well as grants. The others compare fixed settings and
 * open the icon files named in the configuration, reading just enough of each header to confirm
 * format and size. Each test builds its own context and shares no state with the others.
 */
#include "lib/app_context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vesko {
namespace {

TEST(AppContext, PermissionTableGrantsOnlyThePagesOperations) {
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // A grant needs command, window and local page to fit together. The dialog open command appears
  // three times for this: once allowed, then with only the window changed, then with only the page
  // changed.
  const Case cases[] = {
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|exit", "main", true, false},  // only restart of the process plugin
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:window|set_title", "main", true, false},  // nothing that changes a window
      {"plugin:window|close", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:app|set_app_theme", "main", true, false},
      {"plugin:webview|clear_all_browsing_data", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:dialog|open", "other", true, false},  // granted to "main" only
      {"plugin:dialog|open", "main", false, false},  // and to the local page only
      {"load_track", "main", true, false},           // the program's commands are not plugins
  };
  AppContext context = build_app_context({});
  // The exact count catches an added or dropped entry that no case below names; update it together
  // with the table.
  EXPECT_EQ(context.permissions.size(), 102u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result<void> r = check_permission(context, c.window, c.local, c.command);
    EXPECT_EQ(r.ok(), c.allowed);
    if (!r.ok()) {
      // The text is the same whichever condition failed, so it does not tell a wrong window from
      // an ungranted command.
      EXPECT_EQ(r.error(), std::string(c.command) + " not allowed by the permission table");
    }
  }
}

TEST(AppContext, OpenerScopeAdmitsFourSchemes) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The mailto and tel forms have no slashes after the colon, so the check cannot insist on them.
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://example.com", true},
      {"mailto:dj@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ftp://example.com", false},
      {"vesko://localhost/index.html", false},
      {"", false},
  };
  AppContext context = build_app_context({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(in_opener_scope(context, c.url), c.allowed);
  }
}

TEST(AppContext, BuiltInConfiguration) {
  AppContext c = build_app_context({});
  EXPECT_EQ(c.identifier, "studio.vesko.deck");
  EXPECT_EQ(c.package.version, "0.4.0");
  EXPECT_EQ(c.package.product_name, "Vesko Studio");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "Vesko // Studio");
  EXPECT_EQ(c.windows[0].width, 1280.0);
  EXPECT_EQ(c.windows[0].height, 800.0);
  EXPECT_FALSE(c.windows[0].center);
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  // The host is taken from the build settings, so this holds for whatever host is configured; only
  // the scheme and path are fixed here.
  EXPECT_EQ(c.updater.endpoints[0], "https://" + std::string(build_settings().update_host) +
                                        "/downloads/studio-latest.json");
  EXPECT_EQ(c.updater.pubkey.size(), 152u);  // base64 of a two-line minisign key file
  EXPECT_EQ(c.updater.windows_install_mode, "passive");
}

// The packaging icons the configuration names are files of the tree, beside the
// native sources (where "../dist" is the built page): PNGs of the size their
// names give ("@2x" twice it), an icon family and a Windows icon.
TEST(AppContext, PackagingIconsAreFilesOfTheTree) {
  // A file that cannot be opened yields an empty string, which the size assertions below turn into
  // a failure before any byte is indexed.
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Reads a big-endian number, the byte order of PNG and icns: 00 00 01 00 gives 256. Each byte
  // passes through uint8_t because a signed char of 0x80 or more would otherwise spread its sign
  // into the higher bits. The caller must ensure that at + 3 is inside the string.
  auto be32 = [](const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
  };
  AppContext c = build_app_context({});
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  ASSERT_EQ(c.bundle_icons.size(), 5u);
  const std::pair<std::string_view, uint32_t> pngs[] = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(pngs[i].first);
    EXPECT_EQ(c.bundle_icons[i], pngs[i].first);
    std::string bytes = read(std::string(VESKO_SOURCE_DIR) + "/src/" + std::string(pngs[i].first));
    // The 24 bytes are the 8-byte signature, the chunk's length and type, then width at 16 and
    // height at 20.
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(bytes, 16), pngs[i].second);
    EXPECT_EQ(be32(bytes, 20), pngs[i].second);
  }
  EXPECT_EQ(c.bundle_icons[3], "icons/icon.icns");
  std::string icns = read(std::string(VESKO_SOURCE_DIR) + "/src/icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // The length field counts the whole file including its 8-byte header, so a truncated file fails
  // here.
  EXPECT_EQ(be32(icns, 4), icns.size());
  EXPECT_EQ(c.bundle_icons[4], "icons/icon.ico");
  std::string ico = read(std::string(VESKO_SOURCE_DIR) + "/src/icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // The explicit length is needed because the literal starts with a zero byte, where a plain
  // conversion would stop and give an empty string.
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  // Byte 4 is the low byte of the image count, so the icon must hold at least one image.
  EXPECT_GT(ico[4], 0);
}

}  // namespace
}  // namespace vesko
