// The game's own drawing half over a drawing context with no device, with a
// window side that does nothing and a pointer that stays where it is put:
// whole game frames recorded without a window, for tests and benchmarks.
#pragma once

#include <cstdint>

#include "main.h"
#include "oldskool_graphics.h"

namespace snake {

// Stand-ins for the drawing layer's two textures in a context with no
// device (osCreateContextRecord): every draw needs a texture bound, and
// nothing recorded here reaches a device.
inline void give_stand_in_textures(OldskoolContext* k)
{
    k->white = reinterpret_cast<TGImage>(uintptr_t(1));
    k->font = reinterpret_cast<TGImage>(uintptr_t(2));
}

class record_only_platform final : public drawing_platform {
public:
    record_only_platform(OldskoolContext* osk, const hemisphere_data& cap, pointer_state pointer)
        : drawing_platform(osk, cap), pointer_(pointer)
    {
    }
    bool pump_events() override { return true; }
    void pump_events_late() override {}
    bool begin_frame() override { return true; }
    void issue_draw() override {}
    void end_frame() override {}
    bool running() override { return true; }
    bool quit_pressed() override { return false; }
    pointer_state pointer() override { return pointer_; }

private:
    pointer_state pointer_;
};

}  // namespace snake
