/* A window that takes the keyboard focus of the X display ($DISPLAY) and prints every key
 * event it receives, one line each: "press" or "release", the key's keysym (unshifted) and
 * the modifier state before the event ("-" for none, else names joined by "+").
 * Prints "ready" once it has the focus. Runs until killed or the display goes away.
 * With "--time" every key line ends with the moment the event was read, in seconds of
 * CLOCK_MONOTONIC (the clock of Python's time.monotonic), for the benchmarks. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

static void print_state(unsigned int state) {
  static const struct {
    unsigned int mask;
    const char* name;
  } names[] = {{ShiftMask, "Shift"}, {LockMask, "Lock"}, {ControlMask, "Control"}, {Mod1Mask, "Mod1"},
               {Mod2Mask, "Mod2"},   {Mod3Mask, "Mod3"}, {Mod4Mask, "Mod4"},       {Mod5Mask, "Mod5"}};
  int first = 1;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (!(state & names[i].mask)) continue;
    printf("%s%s", first ? "" : "+", names[i].name);
    first = 0;
  }
  if (first) printf("-");
}

static void wait_for(Display* display, Window window, int type) {
  XEvent event;
  do XWindowEvent(display, window, StructureNotifyMask | FocusChangeMask, &event);
  while (event.type != type);
}

int main(int argc, char** argv) {
  const int stamp = argc > 1 && strcmp(argv[1], "--time") == 0;
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "key_recorder: cannot open display\n");
    return 1;
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
  XMapWindow(display, window);
  wait_for(display, window, MapNotify);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  wait_for(display, window, FocusIn);
  printf("ready\n");
  fflush(stdout);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != KeyPress && event.type != KeyRelease) continue;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
    printf("%s %s ", event.type == KeyPress ? "press" : "release", name ? name : "NoSymbol");
    print_state(event.xkey.state);
    if (stamp) printf(" %ld.%06ld", (long)now.tv_sec, now.tv_nsec / 1000);
    printf("\n");
    fflush(stdout);
  }
}
