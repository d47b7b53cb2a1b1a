// A test tool that looks at the X display the way a window manager would:
//
//   x11_window state TITLE   prints "shown", "hidden" or "absent" for the top-level window TITLE
//   x11_window close TITLE   asks that window to close, as a click on its close button does
//
// End-to-end tests use it to check what the user would see, which the web view cannot tell.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool has_title(Display* d, Window w, const char* title) {
  char* name = nullptr;
  bool match = false;
  if (XFetchName(d, w, &name) && name != nullptr) {
    match = std::strcmp(name, title) == 0;
    XFree(name);
  }
  return match;
}

// GTK's top-level windows are children of the root when no window manager runs.
Window find(Display* d, const char* title) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) {
    if (has_title(d, children[i], title)) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x11_window state|close TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x11_window: no display\n");
    return 2;
  }
  const std::string action = argv[1];
  Window w = find(d, argv[2]);
  if (action == "state") {
    if (w == 0) {
      std::puts("absent");
    } else {
      XWindowAttributes a;
      XGetWindowAttributes(d, w, &a);
      std::puts(a.map_state == IsViewable ? "shown" : "hidden");
    }
  } else if (action == "close") {
    if (w == 0) {
      std::fprintf(stderr, "x11_window: no window titled %s\n", argv[2]);
      return 1;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  } else {
    return 2;
  }
  XCloseDisplay(d);
  return 0;
}
