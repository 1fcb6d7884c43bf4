/*
 * Turns SIGINT and SIGTERM into a flag that running code can poll: the constructor clears it and
 * installs one handler for both signals, asked() reads it, and the destructor puts back the
 * handlers found before. The flag and the saved handlers belong to the whole process, so two
 * guards must not overlap.
 */
#include "ending.h"

#include <csignal>

#ifndef _WIN32
#include <signal.h>
#endif

namespace duel {

namespace {
volatile std::sig_atomic_t signalled = 0;

#ifdef _WIN32
void on_signal(int s)
{
    signalled = 1;
    std::signal(s, on_signal);  // this runtime resets the handler before calling it
}
void (*old_int)(int) = nullptr;
void (*old_term)(int) = nullptr;
#else
void on_signal(int) { signalled = 1; }
struct sigaction old_int {};
struct sigaction old_term {};
#endif
}  // namespace

end_on_signals::end_on_signals()
{
    // Cleared before the handlers go in, so a signal that lands right after installation is kept.
    signalled = 0;
#ifdef _WIN32
    old_int = std::signal(SIGINT, on_signal);
    old_term = std::signal(SIGTERM, on_signal);
#else
    struct sigaction a {};
    a.sa_handler = on_signal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESTART;  // stays installed for the second signal and every one after
    sigaction(SIGINT, &a, &old_int);
    sigaction(SIGTERM, &a, &old_term);
#endif
}

end_on_signals::~end_on_signals()
{
#ifdef _WIN32
    std::signal(SIGTERM, old_term);
    std::signal(SIGINT, old_int);
#else
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
#endif
}

bool end_on_signals::asked() { return signalled != 0; }

}  // namespace duel
