#include "shell/automation.hpp"

#include <gtk/gtk.h>

#include "shell/app_impl.hpp"

namespace vesko::shell {

namespace {

// The browser name a WebDriver session sees.
constexpr const char* kAutomationName = "vesko-studio";

// A session drives the program's own window: its name is the browser name the
// driver matches, and a request for a browsing context gets the one view.
void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationName);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<App::Impl*>(data)->web.view;
                   }),
                   self);
}

}  // namespace

void allow_automation(App::Impl& impl, WebKitWebContext* web_context) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), &impl);
}

void end_with_session(App::Impl& impl, WebKitWebView* view) {
  // The driver closes the view when its session ends; the program ends with it.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* self = static_cast<App::Impl*>(data);
                     if (self->web.window) gtk_widget_destroy(self->web.window);
                   }),
                   &impl);
}

}  // namespace vesko::shell
