// <windows.h> as the platform layer includes it: without the min and max macros, and without the
// old winsock.h, which Asio's winsock2.h cannot follow.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
