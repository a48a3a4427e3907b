// Errors as values: a message with a chain of causes, and Result<T> that holds a value or an Error.
#pragma once

#include "base/platform_error.h"

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vyr {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // An error from the operating system or a library, with its own text (the system's in
    // UTF-8, see platform::error_text).
    static Error from(const std::error_code& ec) { return Error(platform::error_text(ec)); }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // Wraps this error under a context text: "tcp connect 1.2.3.4:9443" + "Connection refused".
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    // The message followed by each cause, outermost first, each after ": ".
    std::string chain() const {
        std::string s = message_;
        for (const Error* c = cause(); c != nullptr; c = c->cause()) {
            s += ": ";
            s += c->message_;
        }
        return s;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or an error. Result<void> carries only success or an error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }
    Error&& take_error() { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(failed_); return error_; }
    Error&& take_error() { assert(failed_); return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vyr

// "{}" prints the message alone, "{:#}" the message and its chain of causes.
template <>
struct fmt::formatter<vyr::Error> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <typename Ctx>
    auto format(const vyr::Error& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
    }
};
