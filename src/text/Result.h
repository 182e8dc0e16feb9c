// SPDX-License-Identifier: MIT
// The one shape of an answer that may fail: a value, or the message that says why there is none.
//   Result<ListFingerprint> FingerprintList(...);   return Failure(u"cannot read …"_s);
//   if (const auto fingerprint = FingerprintList(path); !fingerprint) PrintError(fingerprint.error());
// Nothing to give back but success: Result<>. Marked nodiscard: an answer nobody looks at hides a
// failure.
#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace ordela {

/// Why an answer failed; converts to any Result.
struct Failure
{
    explicit Failure(QString message)
        : message(std::move(message))
    {}
    QString message;
};

template <typename T = void> class [[nodiscard]] Result
{
public:
    Result(T value)
        : m_value(std::move(value))
    {}
    Result(Failure failure)
        : m_error(std::move(failure.message))
    {}

    explicit operator bool() const { return m_value.has_value(); }
    bool ok() const { return m_value.has_value(); }
    /// Only when ok().
    const T& value() const& { return *m_value; }
    T& value() & { return *m_value; }
    T&& value() && { return std::move(*m_value); }
    const T& operator*() const& { return *m_value; }
    T& operator*() & { return *m_value; }
    const T* operator->() const { return &*m_value; }
    T* operator->() { return &*m_value; }
    /// Empty when ok().
    const QString& error() const { return m_error; }

private:
    std::optional<T> m_value;
    QString m_error;
};

template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Failure failure)
        : m_ok(false)
        , m_error(std::move(failure.message))
    {}

    explicit operator bool() const { return m_ok; }
    bool ok() const { return m_ok; }
    const QString& error() const { return m_error; }

private:
    bool m_ok = true;
    QString m_error;
};

} // namespace ordela
