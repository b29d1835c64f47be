// The application's private state, shared by the files of the shell and by
// none outside it. Main thread only, but for the resource table.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/bridge.hpp"
#include "lib/setup.hpp"
#include "shell/automation.hpp"
#include "shell/command_door.hpp"
#include "shell/gzip.hpp"
#include "shell/main_thread.hpp"
#include "shell/navigation.hpp"
#include "shell/page_process.hpp"
#include "shell/page_scheme.hpp"
#include "shell/resource_table.hpp"
#include "shell/script_bridge.hpp"
#include "shell/shell.hpp"
#include "shell/uri_text.hpp"

namespace vesko::shell {

struct App::Impl {
  AppContext context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;
  std::function<void(std::string_view)> on_reply;
  bool automation = false;

  App* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  int status = 0;
  bool quitting = false;

  PageProcess page_process;
  CommandDoor door;
  ScriptBridge bridge;

  ResourceTable resources;

  ~Impl() {
    if (web_context) g_object_unref(web_context);
  }

  const WindowConfig& main_window() const { return context.windows.front(); }

  // --- Window -------------------------------------------------------------

  void create_window() {
    const WindowConfig& config = main_window();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_position(GTK_WINDOW(window),
                            config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    if (context.default_icon) {
      GBytes* pixels =
          g_bytes_new_static(context.default_icon->data(), context.default_icon->size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                                  kIconSize, kIconSize * 4);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
      g_bytes_unref(pixels);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->window = nullptr;
                       self->view = nullptr;
                       if (!self->quitting) {
                         self->quitting = true;
                         gtk_main_quit();
                       }
                     }),
                     this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    receive_script_messages(*this, content);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, config.scripts);
    view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
        "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    lock_navigation(*this, view);
    watch_page_process(*this, view);
    forget_parts_of_old_documents(door, view);
    if (automation) end_with_session(*this, view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (config.visible) gtk_widget_show_all(window);
  }

  // The web view's own data lives under the cache directory, never beside the library.
  void create_web_context() {
    std::string base = std::string(g_get_user_cache_dir()) + "/" + std::string(context.identifier);
    std::string data_dir = base + "/webkit-data";
    std::string cache_dir = base + "/webkit-cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    // The page's process measures its own memory every half minute by reading
    // /proc/self/smaps on its main thread, which holds that thread for 100 ms
    // and more once a large collection is held in the XML worker: measured every
    // ten minutes instead. The limits and what happens at them stay the engine's.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, 600);
    web_context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (automation) allow_automation(*this, web_context);
  }

  void start() {
    create_web_context();
    if (main_window().create_at_start) {
      create_window();
      std::string uri = std::string(kOrigin) + "/" + std::string(main_window().page);
      webkit_web_view_load_uri(view, uri.c_str());
    }
    // The loop is busy in here until the hook returns, so no call reaches the
    // handler before the states exist.
    if (setup) setup(*app);
  }
};

}  // namespace vesko::shell
