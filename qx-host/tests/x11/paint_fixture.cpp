// A client that paints on the test's X server: a rectangle of one colour, and with --animate a strip below it
// whose colour changes every 10 ms, so that the screen has a new image far more often than 30 times a second.
//
//   paint_fixture X Y W H RRGGBB [--animate]
//
// Prints "painted" once the rectangle is on the server, then runs until it is ended.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

Window solid_window(Display* display, int x, int y, unsigned w, unsigned h, unsigned long pixel) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = pixel;
  const int screen = DefaultScreen(display);
  const Window window = XCreateWindow(display, RootWindow(display, screen), x, y, w, h, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: paint_fixture X Y W H RRGGBB [--animate]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "paint_fixture: no display\n");
    return 1;
  }
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  const auto w = static_cast<unsigned>(std::atoi(argv[3]));
  const auto h = static_cast<unsigned>(std::atoi(argv[4]));
  // A depth-24 TrueColor screen, as Xvfb's: the pixel value is 0xRRGGBB.
  const unsigned long colour = std::strtoul(argv[5], nullptr, 16);
  const bool animate = argc > 6 && std::strcmp(argv[6], "--animate") == 0;

  solid_window(display, x, y, w, h, colour);
  const Window strip = solid_window(display, x, y + static_cast<int>(h) + 8, w, 24, 0);
  XSync(display, False);
  std::printf("painted\n");
  std::fflush(stdout);

  GC gc = XCreateGC(display, strip, 0, nullptr);
  for (unsigned long step = 0;; ++step) {
    if (animate) {
      XSetForeground(display, gc, (step * 0x0F0F0F) & 0xFFFFFF);
      XFillRectangle(display, strip, gc, 0, 0, w, 24);
      XFlush(display);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
