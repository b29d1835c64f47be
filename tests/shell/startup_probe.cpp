// Times a windowed program's start: runs it, waits for its top-level window
// with the given title and for the window to show more than a blank fill, then
// closes the window the way a window manager does and waits for the exit.
//
//   vesko-startup-probe <title> <timeout seconds> <program>
//
// Prints "window_ms=<t> painted_ms=<t> exit=<status>", times from the fork.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Window find_window(Display* d, const char* title) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (std::strcmp(name, title) == 0) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// A blank surface is one colour; text or any drawing gives several.
bool painted(Display* d, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return false;
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(attrs.width),
                          static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!img) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < attrs.height && colours.size() < 4; y += 2) {
    for (int x = 0; x < attrs.width && colours.size() < 4; ++x) {
      colours.insert(XGetPixel(img, x, y));
    }
  }
  XDestroyImage(img);
  return colours.size() >= 4;
}

int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}  // a window may vanish mid-query

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vesko-startup-probe <title> <timeout seconds> <program>\n");
    return 2;
  }
  const char* title = argv[1];
  const double timeout_ms = std::atof(argv[2]) * 1000;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "vesko-startup-probe: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);

  const Clock::time_point t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(argv[3], argv[3], static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return 1;

  double window_ms = -1, painted_ms = -1;
  Window w = 0;
  while (ms_since(t0) < timeout_ms) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "vesko-startup-probe: the program exited early\n");
      return 1;
    }
    if (!w) {
      w = find_window(d, title);
      if (w) window_ms = ms_since(t0);
    }
    if (w && painted(d, w)) {
      painted_ms = ms_since(t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (painted_ms < 0) {
    std::fprintf(stderr, "vesko-startup-probe: no painted window \"%s\" in time\n", title);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &event);
  XFlush(d);
  int status = 0;
  waitpid(pid, &status, 0);
  XCloseDisplay(d);
  std::printf("window_ms=%.1f painted_ms=%.1f exit=%d\n", window_ms, painted_ms,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
