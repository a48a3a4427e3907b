// A value or the text of what went wrong. The panel's errors end up as log lines and status
// texts, so a plain text is all an error needs to carry.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vyr::gui {

struct Failure {
    std::string text;
};

template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure f) : error_(std::move(f.text)) {}

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

}  // namespace vyr::gui
