// The first SIGTERM or SIGINT asks the program to end as a closed window
// does, so that the recording gets its end; later ones while it ends are
// taken the same way rather than killing it half-way. What is installed
// here is removed, in reverse, when the guard goes.
#pragma once

namespace duel {

class end_on_signals {
public:
    end_on_signals();
    ~end_on_signals();
    end_on_signals(const end_on_signals&) = delete;
    end_on_signals& operator=(const end_on_signals&) = delete;

    // True once a signal came.
    static bool asked();
};

}  // namespace duel
