// What an operation of the library gives back: its value, or the failure that stopped it. One
// type for every step that can fail, so that a failure keeps its text and its result code on
// the way up to the command's report.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tar32 {

struct Failure {
    int32_t code = 0;    // the command's result code (TAR32_ERROR_...), 0 where the caller sets it
    std::string message; // readable, complete: it goes into the report as it is
    int error = 0;       // the system's error number, when one is known and a caller needs it

    /// Puts what was being done in front of the message: "context" + message.
    void prefix(const std::string& context) { message = context + message; }
};

template <typename T> class [[nodiscard]] Result {
  public:
    /// From a T, or from what converts to one (a pointer to a derived class, say).
    template <typename U = T, typename = std::enable_if_t<std::is_convertible_v<U&&, T>>>
    Result(U&& value) : m_state(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Failure failure) : m_state(std::move(failure)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(m_state); }
    const T& value() const { return std::get<0>(m_state); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Failure& failure() const { return std::get<1>(m_state); }
    Failure& failure() { return std::get<1>(m_state); }

  private:
    std::variant<T, Failure> m_state;
};

/// A step that gives nothing but may fail.
template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Failure failure) : m_failed(true), m_failure(std::move(failure)) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }

    const Failure& failure() const { return m_failure; }
    Failure& failure() { return m_failure; }

  private:
    bool m_failed = false;
    Failure m_failure;
};

using Status = Result<void>;

inline Failure failure(int32_t code, std::string message, int error = 0) {
    return Failure{code, std::move(message), error};
}

} // namespace tar32
