// The game's platform on a real window: the shell, the input state and the
// drawing layer, and the record of what start-up brought up. The game and
// other programs built on the game logic share them.
#pragma once

#include "cmain.h"
#include "input.h"
#include "main.h"
#include "oldskool_graphics.h"
#include "tessel_graphics_basic.h"

namespace snake {

class shell_platform final : public drawing_platform {
public:
    shell_platform(TGWindow* wind, OldskoolContext* osk, MainState* m, Input* input, const hemisphere_data& cap)
        : drawing_platform(osk, cap), wind_(wind), m_(m), input_(input)
    {
    }

    bool pump_events() override { return PumpEvents(m_, input_); }
    void pump_events_late() override { PumpEventsLate(m_, input_); }
    bool begin_frame() override { return BeginFrame(m_); }
    void issue_draw() override { IssueDraw(m_); }
    void end_frame() override { EndFrame(m_); }
    bool running() override { return Running(m_); }
    bool quit_pressed() override { return letter_pressed(input_, 'q'); }

    pointer_state pointer() override
    {
        pointer_state p;
        p.x = mouse_x(input_);
        p.y = mouse_y(input_);
        TG_GetDrawableSize(wind_, &p.width, &p.height);
        return p;
    }

private:
    TGWindow* wind_;
    MainState* m_;
    Input* input_;
};

// Whatever of the platform has been brought up, taken down in reverse
// order once: at the normal end, or while an error unwinds.
struct platform_session {
    TGWindow* wind = nullptr;
    OldskoolContext* osk = nullptr;
    MainState* m = nullptr;
    Input* input = nullptr;
    bool down = false;

    // The game's start-up: the shell with the window, the drawing layer with
    // its font, the shell's record, the input state, the pointer absolute.
    // False when a step failed (it has said why); what came up before it is
    // taken down by shutdown.
    bool open()
    {
        wind = Startup();
        if (!wind)
            return false;
        osk = osCreate(wind);
        if (!osk)
            return false;
        m = StartupApp(wind, osk);
        input = make_input(wind);
        set_relativemouse(false);
        return true;
    }

    void shutdown()
    {
        if (down || !wind)
            return;
        down = true;
        TG_WaitIdle(wind);
        if (input)
            close_input(input);
        if (m)
            ShutdownApp(m);
        if (osk)
            osDestroy(osk);
        Shutdown(wind);
    }

    platform_session() = default;
    platform_session(const platform_session&) = delete;
    platform_session& operator=(const platform_session&) = delete;
    ~platform_session() { shutdown(); }
};

}  // namespace snake
