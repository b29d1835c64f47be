// The navigation lock: the view goes nowhere but the program's own scheme, links
// out of the page go to the system's handler, window.open() opens nothing. Main
// thread only; it decides at once, never waiting for the handler to start.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace vesko::shell {

// Locks `view` to the page's scheme; `impl` opens the links out of the page.
void lock_navigation(App::Impl& impl, WebKitWebView* view);

}  // namespace vesko::shell
