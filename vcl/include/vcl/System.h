// Basic types of the framework layer: text is UTF-16, as in the program's design.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>

#define VCL_API __attribute__((visibility("default")))

using String = std::u16string;
using UInt64 = std::uint64_t;

/// The framework's exception: carries a message that the default error report shows.
class VCL_API Exception : public std::exception {
  public:
    explicit Exception(String message);
    const String& Message() const { return FMessage; }
    const char* what() const noexcept override;

  private:
    String FMessage;
    std::string FWhat;
};

/// A set of up to 32 values of an enumeration, as the framework's set-typed properties take
/// them: `TAnchors{akLeft, akRight}`, `Anchors().Contains(akLeft)`.
template <typename E> class Set {
  public:
    constexpr Set() = default;
    constexpr Set(std::initializer_list<E> items) {
        for (E item : items)
            m_bits |= bit(item);
    }
    constexpr bool Contains(E item) const { return (m_bits & bit(item)) != 0; }
    constexpr bool Empty() const { return m_bits == 0; }
    constexpr Set& Include(E item) {
        m_bits |= bit(item);
        return *this;
    }
    constexpr Set& Exclude(E item) {
        m_bits &= ~bit(item);
        return *this;
    }
    friend constexpr bool operator==(Set, Set) = default;

  private:
    static constexpr std::uint32_t bit(E item) { return 1u << static_cast<unsigned>(item); }
    std::uint32_t m_bits = 0;
};
