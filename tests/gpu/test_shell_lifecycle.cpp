// Start-ups and shut-downs of the application shell, several in one process,
// on the test's own X display with lavapipe and the validation layer: what
// a start-up installs in the process (SIGINT and SIGTERM handlers, an X
// error filter) is gone again after its shut-down or its failure, a
// termination request belongs to one run only, and memory stays flat from
// one run to the next. Also built under the address sanitizer, whose leak
// check then covers every run. Every test brings up and shuts down its own.
// GoogleTest before the X11 headers, whose macros clash with its names.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmain.h"
#include "oldskool_graphics.h"
#include "tessel_graphics_vulkan.h"

namespace {
bool g_fail_surface = false;  // make the window's surface fail
bool g_ends_on_x_error = false;  // this process ends on an X error by design
// Sample counts the device reports, ANDed with this (all bits: as it is).
VkSampleCountFlags g_device_samples = ~0u;
PFN_vkGetPhysicalDeviceProperties g_real_properties = nullptr;

void VKAPI_CALL properties_with_fewer_samples(VkPhysicalDevice dev, VkPhysicalDeviceProperties* p)
{
    g_real_properties(dev, p);
    p->limits.framebufferColorSampleCounts &= g_device_samples;
    p->limits.framebufferDepthSampleCounts &= g_device_samples;
}
}  // namespace

// Interposed for the program: a surface that cannot be made is a failure
// half-way through the window's creation. The surface is made after the
// instance's entry points are loaded and before the device is chosen: the
// place to make the device report fewer sample counts.
extern "C" SDL_bool SDL_Vulkan_CreateSurface(SDL_Window* window, VkInstance instance,
                                             VkSurfaceKHR* surface)
{
    using Fn = SDL_bool (*)(SDL_Window*, VkInstance, VkSurfaceKHR*);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "SDL_Vulkan_CreateSurface");
    if (g_fail_surface)
        return SDL_FALSE;
    if (g_device_samples != ~0u) {
        g_real_properties = vkGetPhysicalDeviceProperties;
        vkGetPhysicalDeviceProperties = properties_with_fewer_samples;
    }
    return real(window, instance, surface);
}

// Read by the leak checker of sanitizer builds at exit: a process that ends
// from inside Xlib's error handler, with the device still up, is not
// checked.
extern "C" int __lsan_is_turned_off(void)
{
    return g_ends_on_x_error ? 1 : 0;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The process-wide handlers a start-up must leave as it found them.
struct Handlers {
    void (*sigint)(int);
    void (*sigterm)(int);
    XErrorHandler x;

    static Handlers now()
    {
        struct sigaction in {}, term {};
        sigaction(SIGINT, nullptr, &in);
        sigaction(SIGTERM, nullptr, &term);
        // Setting returns the one in place, which is put straight back.
        XErrorHandler x = XSetErrorHandler(nullptr);
        XSetErrorHandler(x);
        return {in.sa_handler, term.sa_handler, x};
    }
    bool operator==(const Handlers&) const = default;
};

// The program's own SIGINT handler, there before any start-up.
void program_on_sigint(int) {}

// The test's own dispositions for the run of each test, put back after it.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa {};
        sa.sa_handler = program_on_sigint;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &saved_int);
        sa.sa_handler = SIG_DFL;
        sigaction(SIGTERM, &sa, &saved_term);
        found = Handlers::now();
    }
    void TearDown() override
    {
        sigaction(SIGINT, &saved_int, nullptr);
        sigaction(SIGTERM, &saved_term, nullptr);
    }

    Handlers found{};
    struct sigaction saved_int {}, saved_term {};
};

// Bytes the allocator has handed out and not had back, in KiB, in every
// arena and in its own mappings. Unlike the resident size it does not move
// with how the arenas of the driver's threads happen to be cut up.
long heap_in_use_kib()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

void draw_triangle(OldskoolContext* k)
{
    const float white[4] = {1, 1, 1, 1};
    const float v[3][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0, 0.5f}};
    osLoadIdentity(k);
    osBegin(k, OS_TRIANGLES);
    for (const auto& p : v) {
        osColor4fv(k, white);
        osVertex2fv(k, p);
    }
    osEnd(k);
    osDrawText2fv(k, "cycle", v[0]);
}

// Three frames of the triangle through a described start-up's shell, then
// its shut-down in order; the frames that were drawn.
int draw_three_frames_then_shut_down(MainState* m)
{
    Input* in = make_input(m->wind);
    int drawn = 0;
    for (int i = 0; i < 3; ++i) {
        if (PumpEvents(m, in) && BeginFrame(m)) {
            osReset(m->osk);
            draw_triangle(m->osk);
            IssueDraw(m);
            EndFrame(m);
            ++drawn;
        }
    }
    TGWindow* wind = m->wind;
    OldskoolContext* osk = m->osk;
    TG_WaitIdle(wind);
    close_input(in);
    ShutdownApp(m);
    osDestroy(osk);
    Shutdown(wind);
    return drawn;
}

// One run of the game's order: start-up, up to `frames` iterations of the
// game loop (fewer when Running turns false), shut-down. `during(i)` runs
// before iteration i. Returns the frames drawn.
template <typename During>
int run_once(int frames, During during, bool* still_running)
{
    TGWindow* wind = Startup();
    EXPECT_NE(wind, nullptr);
    if (!wind)
        return -1;
    OldskoolContext* osk = osCreate(wind);
    EXPECT_NE(osk, nullptr);
    MainState* m = StartupApp(wind, osk);
    Input* in = make_input(wind);
    int drawn = 0;
    for (int i = 0; i < frames && Running(m); ++i) {
        during(i);
        if (PumpEvents(m, in) && BeginFrame(m)) {
            osReset(osk);
            draw_triangle(osk);
            IssueDraw(m);
            EndFrame(m);
            ++drawn;
        }
    }
    *still_running = Running(m);
    TG_WaitIdle(wind);
    close_input(in);
    ShutdownApp(m);
    osDestroy(osk);
    Shutdown(wind);
    return drawn;
}

// Four runs in one process, a termination request in the first: it ends
// that run only; every later run draws all its frames, and from the second
// run on the heap stays where it was.
TEST_F(Lifecycle, FourRunsAfterATerminationRequestInTheFirst)
{
    constexpr int kFrames = 30;
    constexpr int kRuns = 4;
    std::vector<long> heap;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        bool running = false;
        const int drawn = run_once(
            kFrames,
            [&](int i) {
                if (run == 0 && i == 5)
                    raise(SIGTERM);
            },
            &running);
        if (run == 0) {
            // Seen by the next pump, whose frame is the last.
            EXPECT_EQ(drawn, 6);
            EXPECT_FALSE(running);
        } else {
            EXPECT_EQ(drawn, kFrames);
            EXPECT_TRUE(running);
        }
        EXPECT_TRUE(Handlers::now() == found) << "a handler was left in place";
        heap.push_back(heap_in_use_kib());
    }
    // The first run loads the driver and the layer; from the second on, a
    // run leaves behind no more than the layers' own leftovers (the
    // validation layer keeps about 3 KiB for each command buffer it saw,
    // some 20 KiB a run). The bound is far below one multisampled target of
    // the window (7.5 MiB). Under the address sanitizer the allocator is
    // its own and its leak check judges instead.
    std::printf("heap in use after each run (KiB):");
    for (long h : heap)
        std::printf(" %ld", h);
    std::printf("\n");
    for (int run = 2; run < kRuns && !kAddressSanitizer; ++run)
        EXPECT_LE(heap[run] - heap[1], 512 * (run - 1)) << "run " << run + 1;
}

// A bad request on the program's own X connection: the process ends with
// Xlib's message and status 1, in a later start-up as in the first. The
// run is a child process (this program, running only the test below),
// given 60 s.
TEST(LifecycleXError, EndsTheProcessInEveryRun)
{
    for (int runs : {1, 2}) {
        SCOPED_TRACE("error in run " + std::to_string(runs));
        char err_path[] = "/tmp/snake-xerror.XXXXXX";
        const int fd = mkstemp(err_path);
        ASSERT_GE(fd, 0);
        close(fd);
        const std::string cmd = "SNAKE_X_ERROR_RUN=" + std::to_string(runs) +
                                " timeout -k 5 60 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=LifecycleXErrorChild.* >/dev/null 2>" +
                                err_path;
        const int status = std::system(cmd.c_str());
        std::ifstream f(err_path);
        std::stringstream err;
        err << f.rdbuf();
        std::remove(err_path);
        ASSERT_TRUE(WIFEXITED(status));
        // 137: still running after 60 s, and killed.
        EXPECT_EQ(WEXITSTATUS(status), 1) << err.str();
        EXPECT_NE(err.str().find("X Error of failed request:  BadPixmap"), std::string::npos)
            << err.str();
        EXPECT_EQ(err.str().find("validation layer:"), std::string::npos) << err.str();
    }
}

// The child of the test above: SNAKE_X_ERROR_RUN - 1 whole runs, then a
// start-up and one XFreePixmap of a pixmap that does not exist.
TEST(LifecycleXErrorChild, MakesTheError)
{
    const char* runs = std::getenv("SNAKE_X_ERROR_RUN");
    if (!runs)
        GTEST_SKIP() << "run by LifecycleXError";
    Display* own = XOpenDisplay(nullptr);
    ASSERT_NE(own, nullptr);
    for (int run = 1; run < std::atoi(runs); ++run) {
        bool running = false;
        ASSERT_EQ(run_once(3, [](int) {}, &running), 3);
    }
    TGWindow* wind = Startup();
    ASSERT_NE(wind, nullptr);
    g_ends_on_x_error = true;
    XFreePixmap(own, XAllocID(own));
    XSync(own, False);
    g_ends_on_x_error = false;
    Shutdown(wind);
    XCloseDisplay(own);
    FAIL() << "the X error was dropped";
}

// A start-up that fails half-way takes back its handlers. A failure before
// a window exists (here the window took back its own steps) leaves nothing
// initialised, from Startup as from StartupWith.
TEST_F(Lifecycle, FailedStartUpTakesBackItsHandlers)
{
    g_fail_surface = true;
    testing::internal::CaptureStderr();
    TGWindow* wind = Startup();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(wind, nullptr);
    EXPECT_EQ(err, "failed to create surface\nfailed to make window\n");
    EXPECT_TRUE(Handlers::now() == found);
    EXPECT_EQ(SDL_WasInit(0), 0u);

    testing::internal::CaptureStderr();
    MainState* m = StartupWith(nullptr);
    err = testing::internal::GetCapturedStderr();
    g_fail_surface = false;
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(err, "failed to create surface\nfailed to make window\n");
    EXPECT_TRUE(Handlers::now() == found);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);

    // A font that cannot be read fails the last step: the window and device
    // go again.
    testing::internal::CaptureStderr();
    StartupDesc desc{};
    desc.font_path = "/nonexistent/font.dds";
    m = StartupWith(&desc);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(err.rfind("failed to read /nonexistent/font.dds: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(Handlers::now() == found);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

// A start-up that failed because DISPLAY named no server leaves nothing
// behind, not SDL with the video driver it fell back to: with DISPLAY
// pointing at a server the next Startup in the same process succeeds.
TEST_F(Lifecycle, StartupSucceedsAfterOneWithNoDisplay)
{
    const std::string display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string wayland_display = wayland ? wayland : "";
    int n = 9000;
    while (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0)
        ++n;
    setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    testing::internal::CaptureStderr();
    TGWindow* wind = Startup();
    const std::string err = testing::internal::GetCapturedStderr();
    setenv("DISPLAY", display.c_str(), 1);
    if (wayland)
        setenv("WAYLAND_DISPLAY", wayland_display.c_str(), 1);
    EXPECT_EQ(wind, nullptr);
    EXPECT_EQ(err.rfind("failed to init\n", 0), 0u) << err;
    EXPECT_EQ(SDL_WasInit(0), 0u);
    EXPECT_TRUE(Handlers::now() == found);

    bool running = false;
    EXPECT_EQ(run_once(3, [](int) {}, &running), 3);
    EXPECT_TRUE(running);
    EXPECT_TRUE(Handlers::now() == found);
}

// Samples the device lacks (lavapipe has 1 and 4): the nearest count it has
// of at least 2, so the shell's resolve stays valid; when it has none, one
// line and no start-up.
TEST_F(Lifecycle, SampleCountsTheDeviceLacks)
{
    struct Case {
        int asked;
        VkSampleCountFlags device;
        int samples;  // 0: the start-up fails
    };
    for (const Case c : {Case{2, ~0u, 4}, Case{16, ~0u, 4}, Case{2, VK_SAMPLE_COUNT_1_BIT, 0}}) {
        SCOPED_TRACE(std::to_string(c.asked) + " asked, device mask " + std::to_string(c.device));
        StartupDesc desc{};
        desc.width = 160;
        desc.height = 120;
        desc.samples = c.asked;
        g_device_samples = c.device;
        testing::internal::CaptureStderr();
        MainState* m = StartupWith(&desc);
        const std::string err = testing::internal::GetCapturedStderr();
        if (g_real_properties)
            vkGetPhysicalDeviceProperties = g_real_properties;
        g_device_samples = ~0u;
        g_real_properties = nullptr;
        if (c.samples == 0) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(err, "failed to find a sample count of 2 or more on the device (it has only 1)\n"
                           "failed to make window\n");
            EXPECT_EQ(SDL_WasInit(0), 0u);
            EXPECT_TRUE(Handlers::now() == found);
            continue;
        }
        ASSERT_NE(m, nullptr) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(TG_GetNumSamples(m->wind), c.samples);
        EXPECT_EQ(draw_three_frames_then_shut_down(m), 3);
    }
}

// A described start-up: the window, samples, validation and font asked for.
TEST_F(Lifecycle, StartupWithGivesTheDescribedWindow)
{
    // The font under another name, away from the working directory.
    char dir[] = "/tmp/snake-font.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string font = std::string(dir) + "/glyphs.dds";
    {
        std::ifstream in("font.dds", std::ios::binary);
        std::ofstream out(font, std::ios::binary);
        out << in.rdbuf();
        ASSERT_TRUE(in && out);
    }

    struct Case {
        StartupValidation validation;
        bool validated;
    };
    for (const Case c : {Case{STARTUP_VALIDATION_OFF, false},
                         Case{STARTUP_VALIDATION_WHEN_INSTALLED, true}}) {
        SCOPED_TRACE(c.validated ? "validation when installed" : "validation off");
        StartupDesc desc{};
        desc.title = "Described";
        desc.width = 320;
        desc.height = 240;
        desc.samples = 4;
        desc.validation = c.validation;
        desc.font_path = font.c_str();
        testing::internal::CaptureStdout();
        MainState* m = StartupWith(&desc);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(m, nullptr);
        // The layer is installed on the machines the tests run on.
        EXPECT_EQ(out.find("enabling validation") != std::string::npos, c.validated) << out;
        SDL_Window* window = TG_GetNativeWindow(m->wind);
        EXPECT_STREQ(SDL_GetWindowTitle(window), "Described");
        int w = 0, h = 0;
        TG_GetDrawableSize(m->wind, &w, &h);
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        EXPECT_EQ(TG_GetNumSamples(m->wind), 4);  // lavapipe has 4
        ASSERT_NE(m->osk, nullptr);
        EXPECT_TRUE(Running(m));

        EXPECT_EQ(draw_three_frames_then_shut_down(m), 3);
        EXPECT_TRUE(Handlers::now() == found);
    }
    std::remove(font.c_str());
    rmdir(dir);
}

}  // namespace
