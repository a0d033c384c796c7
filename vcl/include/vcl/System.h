// Basic types of the framework layer: text is UTF-16, as in the program's design.
#pragma once

#include <cstdint>
#include <exception>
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
