// Objects kept per thread and destroyed when their thread ends.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN  // no winsock.h, which Asio's winsock2.h cannot follow
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#endif

namespace vyr::platform {

// This thread's object of type T: made by T() on the thread's first call, destroyed when the
// thread ends (or, for the thread that ends the process, before the handlers registered with
// atexit() until then run, as for a thread_local).
//
// Not a thread_local with a destructor on Windows: the MinGW-w64 runtime frees a thread's
// thread-local storage when the thread ends and only then runs the thread_local destructors, on
// the freed memory. There the object lives on the heap, found through a fiber-local slot whose
// callback deletes it when its thread ends.
template <typename T>
T& thread_object() {
#ifdef _WIN32
    struct Slot {
        DWORD index;
        Slot() : index(FlsAlloc([](void* p) { delete static_cast<T*>(p); })) {
            if (index == FLS_OUT_OF_INDEXES) std::abort();
        }
    };
    static const Slot slot;
    auto* object = static_cast<T*>(FlsGetValue(slot.index));
    if (object == nullptr) {
        object = new T();
        FlsSetValue(slot.index, object);
        // The slot's callback would run for the thread that ends the process only after atexit()
        // handlers, when what T's destructor uses may have been torn down already (OpenSSL
        // cleans up in one). Registered after the first T was made, this one runs before them.
        static const bool at_exit = [] {
            std::atexit([] {
                if (auto* own = static_cast<T*>(FlsGetValue(slot.index))) {
                    FlsSetValue(slot.index, nullptr);
                    delete own;
                }
            });
            return true;
        }();
        (void)at_exit;
    }
    return *object;
#else
    thread_local T object;
    return object;
#endif
}

}  // namespace vyr::platform
