// orvex-x-input: the reader's hand for the window suites. It gives the X display input through
// its test extension (XTest), so that the window receives it as it receives a mouse's: a wheel
// notch reaches WebKitGTK as one discrete scroll, which the engine animates in several steps,
// unlike the precise scroll deltas that WebDriver's wheel actions give it.
//
// usage: orvex-x-input move X Y        moves the pointer to (X, Y) on the screen
//        orvex-x-input wheel up|down   one notch of the wheel, where the pointer is
// The display is the one DISPLAY names. Exits 0 once the X server has taken the input, 2 on a
// wrong command line, 1 when the display or its test extension is missing.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

int usage() {
  std::fputs("usage: orvex-x-input move X Y | wheel up|down\n", stderr);
  return 2;
}

bool number(const char* text, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < 0 || parsed > 100000) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  int x = 0;
  int y = 0;
  unsigned button = 0;
  if (command == "move" && argc == 4) {
    if (!number(argv[2], x) || !number(argv[3], y)) return usage();
  } else if (command == "wheel" && argc == 3) {
    // X reports the wheel as buttons 4 (up) and 5 (down), pressed and released once a notch.
    const std::string_view way = argv[2];
    if (way == "up") button = 4;
    else if (way == "down") button = 5;
    else return usage();
  } else {
    return usage();
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("orvex-x-input: cannot open the display\n", stderr);
    return 1;
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fputs("orvex-x-input: the display has no XTest extension\n", stderr);
    XCloseDisplay(display);
    return 1;
  }
  if (button == 0) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  } else {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  // Returns once the server has processed the requests.
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
