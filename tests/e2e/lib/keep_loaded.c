/* Preloaded into the sanitizer build of the game by sanitized_game.sh:
 * libraries are never unloaded, so what their global state still holds at
 * exit is seen by the leak checker as held, and anything they do leak is
 * reported under their own names (tests/lsan-suppressions.txt). The Vulkan
 * loader otherwise closes the driver and the validation layer before the
 * check, and their memory shows up as leaks from an unknown module. */
int dlclose(void* handle)
{
    (void)handle;
    return 0;
}
