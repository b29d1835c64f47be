// The page's process: when it ends, the page is loaded again at once, at most
// a few times a minute, while the decks, the mixer and a recording go on here.
// Main thread only; a reload held back waits on a timer of the loop, never in it.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>

#include "shell/shell.hpp"

namespace vesko::shell {

struct PageProcess {
  // When the page was loaded again after its process ended, within the last
  // minute; and the timer of a reload held back because there were too many.
  std::deque<gint64> reloads;
  guint held_reload = 0;

  ~PageProcess();
};

// Loads the page again in `view` whenever the page's process ends.
void watch_page_process(App::Impl& impl, WebKitWebView* view);

}  // namespace vesko::shell
