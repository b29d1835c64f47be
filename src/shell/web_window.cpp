/*
 * Builds the web context and then the main window with its view, keeping all three in impl.web.
 * create_web_context has to run first, because the view is given its context at construction.
 * Requests for the app's own scheme go to serve_scheme, while script messages, navigation and the
 * page process are wired up by helpers before the view is placed in the window. When the window is
 * destroyed, its handler clears the pointers and ends the main loop; the context stays until
 * WebWindow's destructor.
 */
#include "shell/web_window.hpp"

#include <string>

#include "shell/app_impl.hpp"
#include "shell/automation.hpp"
#include "shell/command_door.hpp"
#include "shell/navigation.hpp"
#include "shell/page_process.hpp"
#include "shell/page_scheme.hpp"
#include "shell/script_bridge.hpp"

namespace vesko::shell {

// The context is the one reference this struct gives back. The window and view belong to GTK, and
// their pointers are cleared by the destroy handler in create_window.
WebWindow::~WebWindow() {
  if (web_context) g_object_unref(web_context);
}

void create_web_context(App::Impl& impl) {
  WebWindow& web = impl.web;
  std::string base =
      std::string(g_get_user_cache_dir()) + "/" + std::string(impl.context.identifier);
  std::string data_dir = base + "/webkit-data";
  std::string cache_dir = base + "/webkit-cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The page's process measures its own memory every half minute by reading
  // /proc/self/smaps on its main thread, which holds that thread for 100 ms
  // and more once a large collection is held in the XML worker: measured every
  // ten minutes instead. The limits and what happens at them stay the engine's.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, 600);
  web.web_context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory, nullptr));
  // The context holds its own copy of these settings and its own reference to the data manager, so
  // both local ones are released here.
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  std::string scheme(kScheme);
  // serve_scheme gets &impl with each request and no destroy callback is given, so impl must
  // outlive the context.
  webkit_web_context_register_uri_scheme(web.web_context, scheme.c_str(), serve_scheme, &impl,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web.web_context);
  // Gives pages of this scheme the standing of a secure origin, as https has; the next call lets
  // the scheme be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (impl.automation) allow_automation(impl, web.web_context);
}

void create_window(App::Impl& impl) {
  const WindowConfig& config = impl.main_window();
  WebWindow& web = impl.web;
  web.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(web.window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(web.window), static_cast<int>(config.width),
                              static_cast<int>(config.height));
  gtk_window_set_resizable(GTK_WINDOW(web.window), config.resizable);
  gtk_window_set_position(GTK_WINDOW(web.window),
                          config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_decorated(GTK_WINDOW(web.window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(web.window), config.closable);
  if (impl.context.default_icon) {
    // The bytes are wrapped, not copied, so default_icon must stay unchanged for as long as the
    // pixbuf is in use.
    GBytes* pixels =
        g_bytes_new_static(impl.context.default_icon->data(), impl.context.default_icon->size());
    // Eight bits a sample with alpha make 4 bytes a pixel and rows without padding, so the data
    // must hold kIconSize * kIconSize * 4 bytes.
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                                kIconSize, kIconSize * 4);
    gtk_window_set_icon(GTK_WINDOW(web.window), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  // Destroying the window takes the view with it, so both pointers are cleared for code that
  // checks them later. The flag keeps gtk_main_quit from being called here when a quit is already
  // under way.
  g_signal_connect(web.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<App::Impl*>(data);
                     self->web.window = nullptr;
                     self->web.view = nullptr;
                     if (!self->quitting) {
                       self->quitting = true;
                       gtk_main_quit();
                     }
                   }),
                   &impl);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  receive_script_messages(impl, content);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.scripts);
  // The context and content manager can be set only at construction, which is why the message
  // receiver is attached to the manager beforehand.
  web.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.web_context,
                                          "user-content-manager", content, "settings", settings,
                                          "is-controlled-by-automation",
                                          impl.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  lock_navigation(impl, web.view);
  watch_page_process(impl, web.view);
  forget_parts_of_old_documents(impl.door, web.view);
  if (impl.automation) end_with_session(impl, web.view);
  gtk_container_add(GTK_CONTAINER(web.window), GTK_WIDGET(web.view));
  if (config.visible) gtk_widget_show_all(web.window);
}

}  // namespace vesko::shell
