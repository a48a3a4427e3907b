#include "base/platform_library.h"

#ifdef _WIN32
#include "base/platform_error.h"
#include "base/platform_windows.h"
#else
#include <dlfcn.h>
#endif

namespace vyr::platform {

namespace {

#ifndef _WIN32
// dlerror's text of the last failure; it is cleared by reading it.
std::string last_dl_error() {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}
#endif

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
#ifdef _WIN32
    HMODULE h = ::LoadLibraryA(name.c_str());
    if (h == nullptr) {
        return Error(system_error_text(static_cast<int>(::GetLastError())))
            .context("load " + name);
    }
    return SharedLibrary(reinterpret_cast<void*>(h), name);
#else
    // RTLD_LOCAL: what the library exports stays out of the lookups of every other library.
    void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return Error(last_dl_error()).context("load " + name);
    return SharedLibrary(h, name);
#endif
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

void SharedLibrary::close() {
    if (handle_ == nullptr) return;
#ifdef _WIN32
    ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    ::dlclose(handle_);
#endif
    handle_ = nullptr;
}

Result<void*> SharedLibrary::symbol(const char* name) const {
    if (handle_ == nullptr) return Error(std::string(name)).context("no library open");
#ifdef _WIN32
    FARPROC p = ::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
    if (p == nullptr) {
        return Error(system_error_text(static_cast<int>(::GetLastError())))
            .context(std::string("find ") + name + " in " + name_);
    }
    return reinterpret_cast<void*>(p);
#else
    ::dlerror();  // a null export is told from a missing one by the error, not by the address
    void* p = ::dlsym(handle_, name);
    if (p == nullptr) {
        const char* text = ::dlerror();
        if (text != nullptr) return Error(text).context(std::string("find ") + name + " in " + name_);
    }
    return p;
#endif
}

}  // namespace vyr::platform
