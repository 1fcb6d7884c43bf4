// Trigonometry from the basic operations alone (+, -, *, / and sqrt, each
// correctly rounded by IEEE 754), so that every build on every platform
// gets the same bits. The C runtimes' sin, cos and atan2 differ between
// Linux and Windows in the last bits; a match two machines must agree on
// uses these instead. Built without contraction into fused multiply-add
// (see CMakeLists.txt). Accurate to a few units in the last place, which
// the game does not notice.
#pragma once

namespace duel {

struct portable_maths {
    // Finite x; |x| up to about 1e6 keeps full accuracy, anything larger
    // still gives the same bits everywhere.
    static double sin(double x);
    static double cos(double x);
    // As the C function for finite arguments: the angle of (x, y) in
    // [-pi, pi]; (0, 0) gives 0.
    static double atan2(double y, double x);
};

}  // namespace duel
