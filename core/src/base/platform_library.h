// Shared libraries opened while the node runs, for what only some runs need: a library linked at
// start is mapped (and its own dependencies with it) by every node, used or not.
#pragma once

#include "base/error.h"

#include <string>
#include <utility>

namespace vyr::platform {

class SharedLibrary {
public:
    // Opens a library by file name ("libcurl.so.4"), looked up where the system's loader looks.
    // The error names the library and says why the system refused it.
    static Result<SharedLibrary> open(const std::string& name);

    SharedLibrary(SharedLibrary&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    // The address of an exported function or object; an error naming both when it is not there.
    Result<void*> symbol(const char* name) const;

    // Fills a function pointer from the export of that name.
    template <typename Fn>
    Status bind(Fn*& out, const char* name) const {
        auto found = symbol(name);
        if (!found) return found.take_error();
        out = reinterpret_cast<Fn*>(*found);
        return {};
    }

    const std::string& name() const { return name_; }

private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void close();

    void* handle_ = nullptr;
    std::string name_;
};

}  // namespace vyr::platform
