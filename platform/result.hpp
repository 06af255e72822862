// What a call into the operating system gives back inside the library: its value, or the
// call that failed with its errno. The C interface turns it into the int results and errno
// that its callers expect; nothing inside has to keep errno alive across other calls.
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace dvr::platform {

struct SysError {
    const char* call;   // the system call (or step) that failed, e.g. "fork", "execve"
    int error;          // its errno

    // "call: text of the error", for messages.
    std::string message() const { return std::string(call) + ": " + std::strerror(error); }
};

// The failure of `call` that errno tells of right now.
inline SysError last_error(const char* call)
{
    return {call, errno};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(SysError error) : state_(std::in_place_index<1>, error) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const SysError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, SysError> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(SysError error) : error_(error) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const SysError& error() const { return *error_; }

private:
    std::optional<SysError> error_;
};

}  // namespace dvr::platform
