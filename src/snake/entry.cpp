// The process entry: runs the game and turns what it ends with into the
// exit status. An error that escapes the game logic has already taken the
// platform down while unwinding; it is reported here and ends with status 1.
#include <cstdio>
#include <exception>

#include <SDL.h>

#include "main.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int, char**)
{
#if defined(__GLIBC__)
    // Blocks of a megabyte and more (the render targets and swapchain
    // images of a software device) are mapped from the system and given
    // back when freed, so the memory a large window took is returned when
    // it shrinks. By default the allocator raises this threshold once such
    // blocks are freed and keeps later ones in its heap.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    // SDL does not wrap this entry point (SDL_MAIN_HANDLED on Windows keeps
    // it a console program), so tell SDL that the process is set up.
    SDL_SetMainReady();
    try {
        return snake::exit_status(snake::run_game());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    } catch (...) {
        std::fputs("error: unknown failure\n", stderr);
    }
    return 1;
}
