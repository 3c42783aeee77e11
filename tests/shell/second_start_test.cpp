// A second start of the real korvel program exits at once and shows the
// first one's window. The window is observed from outside through X11, as a
// user would see it: mapped, withdrawn by closing, mapped again.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gui_test_support.h"

// Last: Xlib's macros (None, Status, Bool, …) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvel::testing {
namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// The top-level window of process `pid` with the role "main", or 0 (the
// same process has other windows titled "Korvel": GDK's group leader and,
// without a tray host, the fallback tray icon).
Window find_window(Display* display, GPid pid) {
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                           &data) == Success &&
        data && items == 1 && static_cast<GPid>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XTextProperty role{};
      Atom role_atom = XInternAtom(display, "WM_WINDOW_ROLE", False);
      if (XGetTextProperty(display, children[i], &role, role_atom) && role.value &&
          std::string(reinterpret_cast<char*>(role.value)) == "main") {
        found = children[i];
      }
      if (role.value) XFree(role.value);
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// What the window manager sends when the user clicks the close button.
void ask_to_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

TEST(SecondStart, ExitsAndShowsTheFirstOnesWindow) {
  std::string korvel = std::string(std::getenv("KORVEL_BUILD_DIR")) + "/korvel";
  if (!std::filesystem::exists(korvel)) GTEST_SKIP() << korvel << " is not built (it needs the backend, src/app)";

  // Both starts share a private home and runtime folder, so they meet each
  // other and nobody else.
  char scratch_template[] = "/tmp/korvel-second-start-XXXXXX";
  ASSERT_NE(g_mkdtemp(scratch_template), nullptr);
  std::filesystem::path scratch = scratch_template;
  std::filesystem::create_directories(scratch / "runtime");
  std::filesystem::permissions(scratch / "runtime", std::filesystem::perms::owner_all);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  const std::pair<const char*, std::filesystem::path> env[] = {
      {"HOME", scratch / "home"},
      {"XDG_DATA_HOME", scratch / "home/.local/share"},
      {"XDG_CONFIG_HOME", scratch / "home/.config"},
      {"XDG_CACHE_HOME", scratch / "home/.cache"},
      {"XDG_RUNTIME_DIR", scratch / "runtime"},
  };
  for (const auto& [name, value] : env) g_subprocess_launcher_setenv(launcher, name, value.c_str(), TRUE);

  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  ASSERT_NE(display, nullptr) << "no display";
  // Other tests share the display: a window that vanishes between listing
  // and reading it is simply not ours (Xlib's default would end the test).
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });

  GError* error = nullptr;
  GSubprocess* first = g_subprocess_launcher_spawn(launcher, &error, korvel.c_str(), nullptr);
  ASSERT_NE(first, nullptr) << error->message;
  ChildExit first_exit;
  watch_exit(first, &first_exit);
  GPid first_pid = std::stoi(g_subprocess_get_identifier(first));

  Window window = 0;
  EXPECT_TRUE(run_until([&] {
    window = find_window(display.get(), first_pid);
    return first_exit.done || (window && viewable(display.get(), window));
  })) << "the first korvel never showed its window";
  EXPECT_FALSE(first_exit.done) << "the first korvel ended with " << first_exit.code;

  if (window && !first_exit.done) {
    ask_to_close(display.get(), window);
    EXPECT_TRUE(run_until([&] { return !viewable(display.get(), window); })) << "closing did not hide the window";

    GSubprocess* second = g_subprocess_launcher_spawn(launcher, &error, korvel.c_str(), nullptr);
    ASSERT_NE(second, nullptr) << error->message;
    ChildExit second_exit;
    watch_exit(second, &second_exit);
    EXPECT_TRUE(run_until([&] { return second_exit.done; }));
    EXPECT_EQ(second_exit.code, 0);
    EXPECT_TRUE(run_until([&] { return viewable(display.get(), window); })) << "the first window was not shown again";
    EXPECT_FALSE(first_exit.done);
    g_object_unref(second);
  }

  g_subprocess_send_signal(first, SIGTERM);
  run_until([&] { return first_exit.done; });
  g_object_unref(first);
  g_object_unref(launcher);
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace korvel::testing
