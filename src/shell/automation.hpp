// Automation, only when the program is started for a WebDriver session: the
// session drives the program's own window and view, and the program ends with
// the session. Main thread only, where WebKit calls.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace vesko::shell {

// Lets a session start on `web_context` and drive the program's view.
void allow_automation(App::Impl& impl, WebKitWebContext* web_context);

// Ends the program when the driver closes `view` at the end of its session.
void end_with_session(App::Impl& impl, WebKitWebView* view);

}  // namespace vesko::shell
