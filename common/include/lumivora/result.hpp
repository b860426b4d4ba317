#pragma once
// A value or a reason text. Operations across module boundaries report
// failure this way instead of throwing; the app and the server alike.

#include <string>
#include <utility>
#include <variant>

namespace lumivora::common {

// Inline, so that the app's and the server's namespaces can take in these
// four names, and only these, with one using-directive.
inline namespace results {

struct Failure {
    std::string text;
};

inline Failure fail(std::string text)
{
    return Failure {std::move(text)};
}

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : m_state(std::in_place_index<1>, std::move(failure.text)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, std::string> m_state;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : m_error(std::move(failure.text)), m_ok(false) {}

    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    const std::string& error() const { return m_error; }

private:
    std::string m_error;
    bool m_ok = true;
};

using Status = Result<void>;

} // namespace results

} // namespace lumivora::common
