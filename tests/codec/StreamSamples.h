// Small helpers of the readers' tests: text-like bytes and joined streams.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace codec_test {

using Bytes = std::vector<std::uint8_t>;

/// `size` bytes of a ten-symbol alphabet, the same for the same seed.
inline Bytes text(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>("abcdefgh \n"[random() % 10]);
    return data;
}

inline Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace codec_test
