#include "Huffman.h"

#include <algorithm>
#include <array>

namespace tar32::codec {

namespace {

constexpr std::size_t max_symbols = 288;

struct Leaf {
    std::uint32_t weight;
    std::uint16_t symbol;
};

// Builds an unlimited Huffman tree over `leaves` (sorted by weight) with the two-queue method
// and returns the deepest leaf's depth; `depth[i]` is the depth of leaves[i].
unsigned tree_depths(const Leaf* leaves, std::size_t n, std::uint8_t* depth) {
    std::array<std::uint64_t, max_symbols> weight{}; // internal nodes, in creation order
    std::array<std::uint16_t, 2 * max_symbols> parent{};
    std::size_t next_leaf = 0, next_node = 0, nodes = 0;
    auto take = [&]() -> std::size_t { // index: leaves 0..n-1, internal nodes n..
        if (next_leaf < n && (next_node >= nodes || leaves[next_leaf].weight <= weight[next_node]))
            return next_leaf++;
        return n + next_node++;
    };
    auto weight_of = [&](std::size_t index) {
        return index < n ? std::uint64_t{leaves[index].weight} : weight[index - n];
    };
    while (nodes < n - 1) {
        std::size_t a = take(), b = take();
        weight[nodes] = weight_of(a) + weight_of(b);
        parent[a] = parent[b] = static_cast<std::uint16_t>(n + nodes);
        ++nodes;
    }
    // The root is the last node made; a node's parent was made after it.
    std::array<std::uint8_t, max_symbols> node_depth{};
    node_depth[nodes - 1] = 0;
    for (std::size_t i = nodes - 1; i-- > 0;)
        node_depth[i] = static_cast<std::uint8_t>(node_depth[parent[n + i] - n] + 1);
    unsigned deepest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        depth[i] = static_cast<std::uint8_t>(node_depth[parent[i] - n] + 1);
        deepest = std::max<unsigned>(deepest, depth[i]);
    }
    return deepest;
}

} // namespace

void huffman_lengths(const std::uint32_t* frequencies, std::size_t count, unsigned max_length,
                     std::uint8_t* lengths) {
    std::array<Leaf, max_symbols> leaves{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        lengths[i] = 0;
        if (frequencies[i] != 0)
            leaves[n++] = {frequencies[i], static_cast<std::uint16_t>(i)};
    }
    if (n < 2) {
        // One code of one bit is not a complete tree; give a second symbol a code too.
        std::size_t other = (n == 1 && leaves[0].symbol == 0) ? 1 : 0;
        lengths[other] = 1;
        if (n == 1)
            lengths[leaves[0].symbol] = 1;
        else
            lengths[1] = 1;
        return;
    }
    std::array<std::uint8_t, max_symbols> depth{};
    for (;;) {
        std::stable_sort(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(n),
                         [](const Leaf& a, const Leaf& b) { return a.weight < b.weight; });
        if (tree_depths(leaves.data(), n, depth.data()) <= max_length)
            break;
        // Too deep: flatten the weights and build again. The rare blocks this happens to are
        // dominated by a few symbols, and lose a fraction of a bit per rare symbol.
        for (std::size_t i = 0; i < n; ++i)
            leaves[i].weight = (leaves[i].weight + 1) / 2;
    }
    for (std::size_t i = 0; i < n; ++i)
        lengths[leaves[i].symbol] = depth[i];
}

void huffman_codes(const std::uint8_t* lengths, std::size_t count, std::uint16_t* codes) {
    std::array<unsigned, 16> per_length{};
    for (std::size_t i = 0; i < count; ++i)
        ++per_length[lengths[i]];
    per_length[0] = 0;
    std::array<unsigned, 16> next{};
    unsigned code = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        code = (code + per_length[bits - 1]) << 1;
        next[bits] = code;
    }
    for (std::size_t i = 0; i < count; ++i) {
        unsigned bits = lengths[i];
        if (bits == 0)
            continue;
        unsigned value = next[bits]++, reversed = 0;
        for (unsigned b = 0; b < bits; ++b, value >>= 1)
            reversed = (reversed << 1) | (value & 1);
        codes[i] = static_cast<std::uint16_t>(reversed);
    }
}

} // namespace tar32::codec
