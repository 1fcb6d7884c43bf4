/* The Vulkan meta-loader, compiled once into the platform layer. Every
   Vulkan call of the device layer goes through the pointers it loads. */
#include <volk.c>
