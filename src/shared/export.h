// Symbol export of the platform interface. The executable exports the
// platform layer by name so other programs can call into it: a dllexport
// table entry on Windows, a dynamic symbol (linked with --export-dynamic)
// elsewhere. This is the one place that knows the difference.
#pragma once

#if defined(_WIN32)
#define SNAKE_API __declspec(dllexport)
#else
#define SNAKE_API __attribute__((visibility("default")))
#endif
