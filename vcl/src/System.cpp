/*
 * Keeps an exception's message in UTF-8 beside the original, converted at construction so that
 * what() only hands out a pointer.
 */
#include "vcl/System.h"

#include "win32/CodePage.h"

#include <utility>

Exception::Exception(String message) : FMessage(std::move(message)) {
    int length = static_cast<int>(FMessage.size());
    // With no buffer given, this call only measures the bytes needed.
    int size =
        WideCharToMultiByte(CP_UTF8, 0, FMessage.data(), length, nullptr, 0, nullptr, nullptr);
    FWhat.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, FMessage.data(), length, FWhat.data(), size, nullptr, nullptr);
}

const char* Exception::what() const noexcept {
    return FWhat.c_str();
}
