// The application shell on a real window of the test's own X display, with
// the real device (lavapipe) and the validation layer on: frames through the
// whole protocol, window events, real key input, and frames skipped while
// the window has no drawable area. One bring-up serves the program; the
// tests run in the order written.
// GoogleTest before the X11 headers, whose macros clash with its names.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "cmain.h"
#include "oldskool_graphics.h"
#include "tg_test_util.h"

namespace {
int g_zero_w = 0;  // 1: report a drawable of no width
int g_zero_h = 0;
}  // namespace

// Interposed for the program: a virtual display never gives a window an
// empty drawable, which is what a minimised window has on a desktop.
extern "C" void SDL_Vulkan_GetDrawableSize(SDL_Window* window, int* w, int* h)
{
    using Fn = void (*)(SDL_Window*, int*, int*);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "SDL_Vulkan_GetDrawableSize");
    real(window, w, h);
    if (g_zero_w)
        *w = 0;
    if (g_zero_h)
        *h = 0;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t RED = 0xff0000;
constexpr uint32_t BLACK = 0x000000;

struct App {
    TGWindow* wind = nullptr;
    OldskoolContext* osk = nullptr;
    MainState* m = nullptr;
    Input* in = nullptr;
};
App* g_app = nullptr;

// A red triangle over the middle of the window, the rest is the shell's
// clear colour. Given in both windings, so whichever faces are culled one
// of the two is drawn.
void draw_triangle(OldskoolContext* k)
{
    const float red[4] = {1, 0, 0, 1};
    const float v[6][3] = {{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0, 0.5f, 0},
                           {-0.5f, -0.5f, 0}, {0, 0.5f, 0},     {0.5f, -0.5f, 0}};
    osLoadIdentity(k);
    osBegin(k, OS_TRIANGLES);
    for (const auto& p : v) {
        osColor4fv(k, red);
        osVertex3fv(k, p);
    }
    osEnd(k);
}

void push_window_event(Uint8 id)
{
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = id;
    e.window.windowID = SDL_GetWindowID(TG_GetNativeWindow(g_app->wind));
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

void push_event(Uint32 type)
{
    SDL_Event e{};
    e.type = type;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

unsigned long x11_window()
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(TG_GetNativeWindow(g_app->wind), &info) ||
        info.subsystem != SDL_SYSWM_X11)
        return 0;
    return info.info.x11.window;
}

class Shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_app) {
            // The start-up order of the game.
            g_app = new App;
            g_app->wind = Startup();
            ASSERT_NE(g_app->wind, nullptr);
            g_app->osk = osCreate(g_app->wind);
            ASSERT_NE(g_app->osk, nullptr);
            g_app->m = StartupApp(g_app->wind, g_app->osk);
            g_app->in = make_input(g_app->wind);
            set_relativemouse(false);
        }
        ASSERT_NE(g_app->osk, nullptr);
        app = *g_app;
    }

    App app;

    // One iteration of the game loop's frame protocol; true when the frame
    // was drawn and presented.
    bool frame()
    {
        if (!PumpEvents(app.m, app.in))
            return false;
        if (!BeginFrame(app.m))
            return false;
        osReset(app.osk);
        draw_triangle(app.osk);
        IssueDraw(app.m);
        EndFrame(app.m);
        return true;
    }

    tgtest::Screen shown_when(const std::function<bool(const tgtest::Screen&)>& ready)
    {
        return tgtest::read_window_when(TG_GetNativeWindow(app.wind), ready);
    }

    // Pumps n times while no frame can be begun, each as one pass of the
    // game loop; every pump must return false. Returns the whole time.
    // Each pump waits for the next tick of a 1/60 s grid; an event may end
    // a wait early, a spinning loop would take no time at all.
    double idle_passes_seconds(int n)
    {
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            EXPECT_FALSE(PumpEvents(app.m, app.in)) << i;
            PumpEventsLate(app.m, app.in);
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }

    static bool centre_red_corner_black(const tgtest::Screen& s)
    {
        return s.at(s.w / 2, s.h / 2) == RED && s.at(1, 1) == BLACK && s.at(s.w - 2, s.h - 2) == BLACK;
    }
};

// Runs before the bring-up: the video driver chosen here has no Vulkan
// support, so the first step already fails.
TEST(ShellStartup, FailureIsNullAfterTheFixedLineAndItsCause)
{
    if (g_app)
        GTEST_SKIP() << "needs a process without a window";
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    testing::internal::CaptureStderr();
    TGWindow* w = Startup();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string cause = SDL_GetError();
    TG_Quit();
    SDL_ResetHint(SDL_HINT_VIDEODRIVER);
    EXPECT_EQ(w, nullptr);
    // The fixed line, then the cause as SDL gave it.
    EXPECT_NE(cause, "");
    EXPECT_EQ(err, "failed to init\n" + cause + "\n");
}

TEST_F(Shell, FramesPresentTheDrawingOverTheClearColour)
{
    EXPECT_EQ(app.m->cmdbuf, TG_NULL_HANDLE);
    EXPECT_TRUE(Running(app.m));
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(frame()) << "frame " << i;
    EXPECT_NE(app.m->cmdbuf, TG_NULL_HANDLE);

    const tgtest::Screen s = shown_when(centre_red_corner_black);
    ASSERT_GT(s.w, 0);
    EXPECT_EQ(s.w, 800);
    EXPECT_EQ(s.h, 600);
    EXPECT_EQ(s.at(s.w / 2, s.h / 2), RED);
    EXPECT_EQ(s.at(1, 1), BLACK);
    EXPECT_EQ(s.at(s.w - 2, s.h - 2), BLACK);
}

TEST_F(Shell, WindowEventsSetTheShellFlags)
{
    PumpEvents(app.m, app.in);  // whatever the window system had queued

    struct Case {
        Uint8 id;
        bool resize;
    };
    const Case cases[] = {
        {SDL_WINDOWEVENT_RESIZED, true},   {SDL_WINDOWEVENT_SIZE_CHANGED, true},
        {SDL_WINDOWEVENT_MAXIMIZED, true}, {SDL_WINDOWEVENT_MOVED, false},
        {SDL_WINDOWEVENT_EXPOSED, false},  {SDL_WINDOWEVENT_FOCUS_LOST, false},
    };
    // A resize also reaches the device layer, which rebuilds the swapchain
    // at the end of the next frame.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.id));
        TG_SetResized(app.wind, false);
        push_window_event(c.id);
        EXPECT_TRUE(PumpEvents(app.m, app.in));
        EXPECT_EQ(app.m->resize_event, c.resize);
        EXPECT_EQ(TG_GetResized(app.wind), c.resize);
        EXPECT_TRUE(Running(app.m));
        EXPECT_FALSE(app.m->minimized);
    }
    // Cleared by the next pump, not by a late one; a late pump hands the
    // resize on too.
    TG_SetResized(app.wind, false);
    push_window_event(SDL_WINDOWEVENT_RESIZED);
    PumpEventsLate(app.m, app.in);
    PumpEventsLate(app.m, app.in);
    EXPECT_TRUE(app.m->resize_event);
    EXPECT_TRUE(TG_GetResized(app.wind));
    EXPECT_TRUE(PumpEvents(app.m, app.in));
    EXPECT_FALSE(app.m->resize_event);
    EXPECT_TRUE(TG_GetResized(app.wind));
    ASSERT_TRUE(BeginFrame(app.m));
    osReset(app.osk);
    IssueDraw(app.m);
    EndFrame(app.m);
    EXPECT_FALSE(TG_GetResized(app.wind));

    // Minimised: no frame until the restore, however many pumps, and the
    // pumps pace the loop instead of letting it spin.
    push_window_event(SDL_WINDOWEVENT_MINIMIZED);
    EXPECT_GE(idle_passes_seconds(30), 15 / 60.0);
    EXPECT_TRUE(app.m->minimized);
    push_window_event(SDL_WINDOWEVENT_RESTORED);
    EXPECT_TRUE(PumpEvents(app.m, app.in));
    EXPECT_FALSE(app.m->minimized);
    EXPECT_TRUE(frame());

    // The pointer's entering and leaving and the keyboard focus reach the
    // input state through the pumps.
    push_window_event(SDL_WINDOWEVENT_LEAVE);
    push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    EXPECT_TRUE(PumpEvents(app.m, app.in));
    EXPECT_FALSE(mouse_inside(app.in));
    EXPECT_FALSE(window_has_focus(app.in));
    push_window_event(SDL_WINDOWEVENT_ENTER);
    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    PumpEventsLate(app.m, app.in);
    EXPECT_TRUE(mouse_inside(app.in));
    EXPECT_TRUE(window_has_focus(app.in));

    // The process-wide quit request alone does not stop the game.
    push_event(SDL_QUIT);
    EXPECT_TRUE(PumpEvents(app.m, app.in));
    EXPECT_TRUE(Running(app.m));
}

TEST_F(Shell, LateEventsAddToTheFrameUntilTheNextPump)
{
    PumpEvents(app.m, app.in);
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = SDL_SCANCODE_Q;
    e.key.keysym.sym = SDLK_q;
    e.key.state = SDL_PRESSED;
    e.key.windowID = SDL_GetWindowID(TG_GetNativeWindow(app.wind));
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    PumpEventsLate(app.m, app.in);
    EXPECT_TRUE(letter_pressed(app.in, 'q'));
    PumpEventsLate(app.m, app.in);  // no reset in between
    EXPECT_TRUE(letter_pressed(app.in, 'q'));

    PumpEvents(app.m, app.in);
    EXPECT_FALSE(letter_pressed(app.in, 'q'));
    EXPECT_TRUE(letter_down(app.in, 'q'));

    e.type = SDL_KEYUP;
    e.key.state = SDL_RELEASED;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    PumpEvents(app.m, app.in);
    EXPECT_TRUE(letter_released(app.in, 'q'));
    EXPECT_FALSE(letter_down(app.in, 'q'));
}

// A real key stroke through the X server: typed while no pump runs, it is
// seen by the next pump as pressed and released, not held.
TEST_F(Shell, TypedKeyReachesTheLetterQueries)
{
    const unsigned long xwin = x11_window();
    ASSERT_NE(xwin, 0u);
    PumpEvents(app.m, app.in);

    const std::string cmd = "xdotool key --window " + std::to_string(xwin) + " q";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // Wait, without draining, until the release has reached SDL's queue.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    bool queued = false;
    while (!queued && Clock::now() < deadline) {
        SDL_PumpEvents();
        queued = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_KEYUP, SDL_KEYUP) > 0;
        if (!queued)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(queued) << "no key event arrived";

    EXPECT_TRUE(PumpEvents(app.m, app.in));
    EXPECT_TRUE(letter_pressed(app.in, 'q'));
    EXPECT_TRUE(letter_released(app.in, 'q'));
    EXPECT_FALSE(letter_down(app.in, 'q'));
    EXPECT_FALSE(letter_pressed(app.in, 'w'));
}

// Real resizes through the X server: the picture follows the window on a
// driver that reports neither out-of-date nor suboptimal swapchains. The
// sizes off the screen or too small to read are only drawn, which is
// enough for the validation layer to judge them.
TEST_F(Shell, PictureFollowsEveryResize)
{
    struct Case {
        int w, h;
        bool read;  // fits the virtual screen and can be read back
    };
    const Case cases[] = {{1000, 700, true}, {1, 1, false},      {2, 2, false},
                          {2000, 1400, false}, {640, 360, true}, {800, 600, true}};
    SDL_Window* window = TG_GetNativeWindow(app.wind);
    // Read back only what lies wholly on the screen.
    SDL_SetWindowPosition(window, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        SDL_SetWindowSize(window, c.w, c.h);
        bool seen = false;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!seen && Clock::now() < deadline) {
            frame();
            int w = 0, h = 0;
            TG_GetDrawableSize(app.wind, &w, &h);
            seen = w == c.w && h == c.h;
        }
        ASSERT_TRUE(seen) << "the window never reached the size";
        for (int i = 0; i < 6; ++i)
            EXPECT_TRUE(frame()) << i;
        if (!c.read)
            continue;
        // The triangle's base spans the middle half of the window: well
        // right of the centre it is red only when the picture is stretched
        // over the whole window.
        auto whole = [&](const tgtest::Screen& s) {
            const int x = s.w * 7 / 10;
            return s.w == c.w && s.h == c.h && centre_red_corner_black(s) &&
                   (s.at(x, s.h * 27 / 100) == RED || s.at(x, s.h * 73 / 100) == RED);
        };
        const tgtest::Screen s = shown_when(whole);
        EXPECT_EQ(s.w, c.w);
        EXPECT_EQ(s.h, c.h);
        EXPECT_TRUE(whole(s)) << "centre " << std::hex << s.at(s.w / 2, s.h / 2) << ", bottom right "
                              << s.at(s.w - 2, s.h - 2);
    }
}

TEST_F(Shell, NoDrawableAreaSkipsFramesUntilTheAreaReturns)
{
    ASSERT_TRUE(frame());
    // The window loses its area; the rebuild after the next present leaves
    // no swapchain.
    g_zero_w = g_zero_h = 1;
    TG_SetResized(app.wind, true);
    ASSERT_TRUE(frame());
    ASSERT_FALSE(TG_SwapchainCreated(app.wind));

    struct Phase {
        int zero_w, zero_h;
    };
    for (Phase p : {Phase{1, 1}, Phase{1, 0}, Phase{0, 1}}) {
        SCOPED_TRACE(std::to_string(p.zero_w) + "x" + std::to_string(p.zero_h));
        g_zero_w = p.zero_w;
        g_zero_h = p.zero_h;
        for (int i = 0; i < 2; ++i)
            EXPECT_FALSE(frame());
        EXPECT_GE(idle_passes_seconds(12), 6 / 60.0);
        EXPECT_FALSE(TG_SwapchainCreated(app.wind));
    }

    g_zero_w = g_zero_h = 0;
    EXPECT_TRUE(PumpEvents(app.m, app.in));
    EXPECT_TRUE(TG_SwapchainCreated(app.wind));
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(frame()) << i;
    const tgtest::Screen s = shown_when(centre_red_corner_black);
    EXPECT_TRUE(centre_red_corner_black(s));
}

// Last: closing is for good.
TEST_F(Shell, CloseEventStopsTheGame)
{
    push_window_event(SDL_WINDOWEVENT_CLOSE);
    PumpEvents(app.m, app.in);
    EXPECT_FALSE(Running(app.m));
    PumpEvents(app.m, app.in);
    EXPECT_FALSE(Running(app.m));
}

// The shutdown order of the game, once every test has run.
class ShutdownEnv : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!g_app || !g_app->wind)
            return;
        TG_WaitIdle(g_app->wind);
        close_input(g_app->in);
        if (g_app->m)
            ShutdownApp(g_app->m);
        if (g_app->osk)
            osDestroy(g_app->osk);
        Shutdown(g_app->wind);
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ShutdownEnv);

}  // namespace
