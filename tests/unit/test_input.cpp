// The input state fed with synthetic SDL events, frame by frame, the way the
// shell's pumps feed it: reset_events, then every event of the frame.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input.h"
#include "tessel_graphics_vulkan.h"

namespace {

// Builds SDL events by hand, passes them to an input record and checks what its query functions
// answer afterwards. Small builders make the events, a Frame groups those that arrive together,
// and the fixture's run() plays frames in order into one record, so state carries over from frame
// to frame and from call to call. Tests that need SDL windows or the keyboard layout start the
// video subsystem on the dummy driver and shut it down at their end.
SDL_Event key(Uint32 type, int scancode, int repeat = 0)
{
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
    e.key.repeat = static_cast<Uint8>(repeat);
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    return e;
}
SDL_Event down(int sc, int repeat = 0) { return key(SDL_KEYDOWN, sc, repeat); }
SDL_Event up(int sc) { return key(SDL_KEYUP, sc); }

// Only type and button are filled in. The state field stays 0, which is SDL_RELEASED, even for a
// press, so the direction comes from the event type alone.
SDL_Event button(Uint32 type, int b)
{
    SDL_Event e{};
    e.type = type;
    e.button.button = static_cast<Uint8>(b);
    return e;
}
SDL_Event bdown(int b) { return button(SDL_MOUSEBUTTONDOWN, b); }
SDL_Event bup(int b) { return button(SDL_MOUSEBUTTONUP, b); }

// Position and relative motion are independent arguments and need not agree, which lets a test
// tell which of the two a query reads.
SDL_Event motion(int x, int y, int xrel, int yrel)
{
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = xrel;
    e.motion.yrel = yrel;
    return e;
}

SDL_Event of_type(Uint32 type)
{
    SDL_Event e{};
    e.type = type;
    return e;
}

using Frame = std::vector<SDL_Event>;

// pressed and down are separate facts: a key pressed and let go within one frame ends as {true,
// false, true}. The defaulted comparison is what EXPECT_EQ uses.
struct Flags {
    bool pressed, down, released;
    bool operator==(const Flags&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Flags;
// without it a failure would print raw bytes.
void PrintTo(const Flags& f, std::ostream* os)
{
    *os << "{pressed " << f.pressed << ", down " << f.down << ", released " << f.released << "}";
}

class InputTest : public ::testing::Test {
protected:
    // Made without a window, this record accepts window events whose windowID is 0, as the pointer
    // and focus test relies on.
    Input* in = make_input(nullptr);
    // Closes whichever record the pointer holds at the end, since a test may have replaced the
    // first one.
    ~InputTest() override { close_input(in); }

    // The reset comes before a frame's events, not after them, so on return the per-frame flags
    // and sums still describe the last frame. An empty frame still resets, which is how a quiet
    // frame is played.
    void run(const std::vector<Frame>& frames)
    {
        for (const Frame& f : frames) {
            reset_events(in);
            for (SDL_Event e : f)
                handle_event(in, &e);
        }
    }
    // Takes an int so that SDL scancodes and the SCANCODE_MOUSE_ codes can share one table. The
    // value must lie below SCANCODE_SPAN, because the queries abort beyond it.
    Flags flags(int s)
    {
        const Scancode sc = static_cast<Scancode>(s);
        return {scancode_pressed(in, sc), scancode_down(in, sc), scancode_released(in, sc)};
    }
    // Every scancode slot other than `except` is clear.
    void expect_rest_clear(int except)
    {
        for (int s = 0; s < SCANCODE_SPAN; ++s)
            if (s != except) {
                EXPECT_EQ(flags(s), (Flags{false, false, false})) << "scancode " << s;
            }
    }
};

constexpr int A = SDL_SCANCODE_A;

// A scancode of -1 means that no slot may be set; want is then not compared.
struct KeyCase {
    std::string name;
    std::vector<Frame> frames;
    int scancode;
    Flags want;
};

TEST_F(InputTest, KeyAndButtonFlagsPerFrame)
{
    // A repeat clears pressed even in the frame of the real press: down(A) then down(A, 1) gives
    // {false, true, false}, while down(A) alone gives {true, true, false}.
    const std::vector<KeyCase> cases = {
        {"first press", {{down(A)}}, A, {true, true, false}},
        {"press then auto-repeat in one frame", {{down(A), down(A, 1)}}, A, {false, true, false}},
        {"frame with only auto-repeats", {{down(A)}, {down(A, 1), down(A, 1)}}, A, {false, true, false}},
        {"held through a quiet frame", {{down(A)}, {}}, A, {false, true, false}},
        {"press and release in one frame", {{down(A), up(A)}}, A, {true, false, true}},
        {"release in the next frame", {{down(A)}, {up(A)}}, A, {false, false, true}},
        {"released key quiet afterwards", {{down(A)}, {up(A)}, {}}, A, {false, false, false}},
        {"left button", {{bdown(SDL_BUTTON_LEFT)}}, SCANCODE_MOUSE_LEFT, {true, true, false}},
        {"right button click in one frame", {{bdown(SDL_BUTTON_RIGHT), bup(SDL_BUTTON_RIGHT)}},
         SCANCODE_MOUSE_RIGHT, {true, false, true}},
        {"key event with the left button's code", {{down(SCANCODE_MOUSE_LEFT)}}, SCANCODE_MOUSE_LEFT,
         {true, true, false}},
        {"key up with the right button's code", {{bdown(SDL_BUTTON_RIGHT)}, {up(SCANCODE_MOUSE_RIGHT)}},
         SCANCODE_MOUSE_RIGHT, {false, false, true}},
        // Nothing may be set anywhere by these.
        {"middle and extra buttons", {{bdown(SDL_BUTTON_MIDDLE), bdown(SDL_BUTTON_X1), bup(SDL_BUTTON_X2)}},
         -1, {}},
        {"scancodes past the arrays", {{down(SCANCODE_SPAN), down(SCANCODE_SPAN + 1), up(SCANCODE_SPAN),
                                        down(SDL_NUM_SCANCODES - 1), down(2 * SCANCODE_SPAN)}},
         -1, {}},
        {"quit, window and text events", {{of_type(SDL_QUIT), of_type(SDL_WINDOWEVENT), of_type(SDL_TEXTINPUT)}},
         -1, {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh record, or a key left down by one case would show up in
        // the next. Storing it in the member lets the destructor close the last one.
        close_input(in);
        in = make_input(nullptr);
        run(c.frames);
        if (c.scancode >= 0) {
            EXPECT_EQ(flags(c.scancode), c.want);
        }
        // With -1 no slot is skipped, so the whole range is checked. For the other cases this
        // catches an event that sets a second slot as well.
        expect_rest_clear(c.scancode);
    }
}

TEST_F(InputTest, PointerPositionIsLastMotionAndRelativeMotionSumsPerFrame)
{
    EXPECT_EQ(mouse_x(in), 0);
    EXPECT_EQ(mouse_y(in), 0);

    // The sums are 3 + 5 = 8 and -4 - 8 = -12, while the position is simply that of the second
    // event.
    run({{motion(10, 20, 3, -4), motion(15, 12, 5, -8)}});
    EXPECT_EQ(mouse_x(in), 15);
    EXPECT_EQ(mouse_y(in), 12);
    EXPECT_EQ(mouse_x_rel(in), 8);
    EXPECT_EQ(mouse_y_rel(in), -12);

    // The reset clears the relative sums but must keep the position, so 15, 12 survives.
    run({{bdown(SDL_BUTTON_LEFT)}});  // a frame without motion
    EXPECT_EQ(mouse_x(in), 15);
    EXPECT_EQ(mouse_y(in), 12);
    EXPECT_EQ(mouse_x_rel(in), 0);
    EXPECT_EQ(mouse_y_rel(in), 0);
}

// The default id 0 suits a record made without a window; a record tied to a window needs that
// window's real id.
SDL_Event window_event(Uint8 id, Uint32 window_id = 0)
{
    SDL_Event e = of_type(SDL_WINDOWEVENT);
    e.window.event = id;
    e.window.windowID = window_id;
    return e;
}

// Whether the pointer is inside and the window has the focus, and the
// position the pointer left behind, frame by frame. Leaving, SDL reports a
// last motion on the window's edge, then the leave event.
TEST_F(InputTest, PointerInsideAndFocusFollowTheWindowsEvents)
{
    // The expected values are the state after the step, with all earlier steps applied, so the
    // order of the table matters.
    struct Step {
        const char* name;
        Frame frame;
        bool inside, focus;
        int x, y;
    };
    // Position changes with motion events only: 799, 130 stays through the steps after leaving
    // until motion(5, 6) replaces it. In the last step enter, leave, enter ends inside, yet focus
    // stays false, because entering does not give back the focus lost one step earlier.
    const Step steps[] = {
        {"before any event", {}, false, false, 0, 0},
        {"enters and moves", {window_event(SDL_WINDOWEVENT_ENTER), motion(10, 20, 10, 20)}, true, false, 10, 20},
        {"gains the focus", {window_event(SDL_WINDOWEVENT_FOCUS_GAINED)}, true, true, 10, 20},
        {"leaves at the right edge", {motion(799, 130, 789, 110), window_event(SDL_WINDOWEVENT_LEAVE)},
         false, true, 799, 130},
        {"stays outside", {}, false, true, 799, 130},
        {"other window events", {window_event(SDL_WINDOWEVENT_RESIZED), window_event(SDL_WINDOWEVENT_MINIMIZED),
                                 window_event(SDL_WINDOWEVENT_CLOSE)},
         false, true, 799, 130},
        {"loses the focus", {window_event(SDL_WINDOWEVENT_FOCUS_LOST)}, false, false, 799, 130},
        {"leaves and comes back in one frame",
         {window_event(SDL_WINDOWEVENT_ENTER), window_event(SDL_WINDOWEVENT_LEAVE),
          window_event(SDL_WINDOWEVENT_ENTER), motion(5, 6, -794, -124)},
         true, false, 5, 6},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        run({st.frame});
        EXPECT_EQ(mouse_inside(in), st.inside);
        EXPECT_EQ(window_has_focus(in), st.focus);
        EXPECT_EQ(mouse_x(in), st.x);
        EXPECT_EQ(mouse_y(in), st.y);
    }
}

// A record made for a window takes the window events of that window only,
// and starts from what SDL knows of the pointer and the focus.
TEST_F(InputTest, WindowEventsOfAnotherWindowAreIgnored)
{
    // The hint must be set before the video subsystem starts, since SDL chooses its driver then.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* own = SDL_CreateWindow("own", 0, 0, 64, 64, 0);
    SDL_Window* other = SDL_CreateWindow("other", 0, 0, 64, 64, 0);
    ASSERT_NE(own, nullptr) << SDL_GetError();
    ASSERT_NE(other, nullptr) << SDL_GetError();
    TGWindow wind{};
    wind.window = own;
    Input* i = make_input(&wind);
    // The starting values are compared with SDL's own answer rather than a constant, because
    // whether a new window gets the focus depends on the driver.
    EXPECT_EQ(mouse_inside(i), SDL_GetMouseFocus() == own);
    EXPECT_EQ(window_has_focus(i), SDL_GetKeyboardFocus() == own);

    const Uint32 own_id = SDL_GetWindowID(own), other_id = SDL_GetWindowID(other);
    // The window's own events clear both flags first; the other window's events then try to set
    // them. If ids were not compared, both would end true.
    for (const SDL_Event& e : {window_event(SDL_WINDOWEVENT_LEAVE, own_id),
                               window_event(SDL_WINDOWEVENT_FOCUS_LOST, own_id),
                               window_event(SDL_WINDOWEVENT_ENTER, other_id),
                               window_event(SDL_WINDOWEVENT_FOCUS_GAINED, other_id)}) {
        // Elements of an initializer list are const, so a modifiable copy is passed on.
        SDL_Event copy = e;
        handle_event(i, &copy);
    }
    EXPECT_FALSE(mouse_inside(i));
    EXPECT_FALSE(window_has_focus(i));
    // The same check the other way round: set by the own window, then the other window tries to
    // clear.
    for (const SDL_Event& e : {window_event(SDL_WINDOWEVENT_ENTER, own_id),
                               window_event(SDL_WINDOWEVENT_FOCUS_GAINED, own_id),
                               window_event(SDL_WINDOWEVENT_LEAVE, other_id),
                               window_event(SDL_WINDOWEVENT_FOCUS_LOST, other_id)}) {
        SDL_Event copy = e;
        handle_event(i, &copy);
    }
    EXPECT_TRUE(mouse_inside(i));
    EXPECT_TRUE(window_has_focus(i));

    // Teardown reverses the setup: the record goes before the window it was made for, and the
    // subsystem last.
    close_input(i);
    SDL_DestroyWindow(other);
    SDL_DestroyWindow(own);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

TEST_F(InputTest, WheelSumsPerFrame)
{
    auto wheel = [](int x, int y) {
        SDL_Event e = of_type(SDL_MOUSEWHEEL);
        e.wheel.x = x;
        e.wheel.y = y;
        return e;
    };
    // The wheel sums are 0 - 2 = -2 and 1 + 3 = 4. The motion event in the same frame adds 1 to
    // the relative motion, so any mixing of the two would show.
    run({{wheel(0, 1), wheel(-2, 3), motion(1, 1, 1, 1)}});
    EXPECT_EQ(mouse_wheel_x(in), -2);
    EXPECT_EQ(mouse_wheel_y(in), 4);
    EXPECT_EQ(mouse_x_rel(in), 1) << "the wheel is not motion";
    run({{bdown(SDL_BUTTON_LEFT)}});
    EXPECT_EQ(mouse_wheel_x(in), 0);
    EXPECT_EQ(mouse_wheel_y(in), 0);
}

TEST_F(InputTest, ScancodeQueryOutsideTheArraysIsAContractBreak)
{
    // SCANCODE_SPAN is the first value out of range. Queries abort on it, whereas events carrying
    // such scancodes are ignored. The statement runs in a child process, and the pattern, with its
    // parentheses escaped, is matched against that process's error output.
    EXPECT_DEATH(scancode_down(in, SCANCODE_SPAN), "\\(unsigned\\)s < SCANCODE_SPAN");
}

// The letter queries go through the keyboard layout, which SDL sets up with
// its video subsystem; the dummy driver needs no display.
TEST_F(InputTest, LetterQueriesFollowTheLayout)
{
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();

    run({{down(SDL_SCANCODE_Q)}});
    EXPECT_TRUE(letter_pressed(in, 'q'));
    EXPECT_TRUE(letter_down(in, 'q'));
    EXPECT_FALSE(letter_pressed(in, 'Q')) << "upper case names no key";
    EXPECT_FALSE(letter_released(in, 'q'));
    EXPECT_FALSE(letter_pressed(in, 'w'));

    // The key is still held from the previous run(), so this frame holds a release without a
    // press.
    run({{up(SDL_SCANCODE_Q)}});
    EXPECT_FALSE(letter_pressed(in, 'q'));
    EXPECT_FALSE(letter_down(in, 'q'));
    EXPECT_TRUE(letter_released(in, 'q'));

    // No key types these; they read false instead of some stray slot.
    run({{down(SDL_SCANCODE_UNKNOWN)}});
    // SDL's lookup yields SDL_SCANCODE_UNKNOWN, which is 0, for a character without a key. The
    // frame above sends a press of just that scancode, so a query falling through to slot 0 could
    // read true.
    EXPECT_FALSE(letter_down(in, static_cast<char>(0xE9)));
    EXPECT_FALSE(letter_down(in, '\x01'));

    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
