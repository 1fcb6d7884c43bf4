/* A stand-in for the game that never draws: it maps an 800 by 600 black
   window titled "Morrow", as the game's is, and ends with status 0 on the
   key q, or by itself after a minute. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fputs("blank_window: no display\n", stderr);
        return 1;
    }
    const int screen = DefaultScreen(dpy);
    Window w = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 800, 600, 0,
                                   BlackPixel(dpy, screen), BlackPixel(dpy, screen));
    XStoreName(dpy, w, "Morrow");
    XSelectInput(dpy, w, KeyPressMask);
    XMapWindow(dpy, w);
    XFlush(dpy);
    alarm(60);
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_q)
            break;
    }
    XCloseDisplay(dpy);
    return 0;
}
