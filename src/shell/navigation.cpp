/*
 * Decides where the web view may go, through two signal handlers that share the App::Impl passed
 * as their data. A navigation within the program's scheme is let through; other navigations and
 * new windows are refused, and a web, mail or phone link is handed to the app to open outside.
 */
#include "shell/navigation.hpp"

#include <string>

#include "shell/app_impl.hpp"
#include "shell/uri_text.hpp"

namespace vesko::shell {

namespace {

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  // A new window is refused even for the program's own scheme, and the list below doesn't hand it
  // out either.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri_scheme(target) == kScheme) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links out of the page go to the system's handler; file and data URLs,
  // dropped files and every other scheme go nowhere.
  webkit_policy_decision_ignore(decision);
  std::string_view scheme = uri_scheme(target);
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    self->app->open_url(std::string(target), [](Result<void>) {});
  }
  return TRUE;
}

GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // one window: window.open() opens nothing
}

}  // namespace

// The signals keep only the address of `impl`, so it must outlive their use.
void lock_navigation(App::Impl& impl, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &impl);
  g_signal_connect(view, "create", G_CALLBACK(create_view), &impl);
}

}  // namespace vesko::shell
