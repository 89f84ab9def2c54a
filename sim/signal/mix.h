// A pure function of a number to well-mixed bits: the card's noise and the
// unit spread are drawn from it, so both repeat exactly.
#pragma once

#include <cstdint>

namespace simcard {

// splitmix64's finaliser.
inline uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Uniform in (0, 1].
inline double uniform01(uint64_t bits) { return (static_cast<double>(bits >> 11) + 1.0) / 9007199254740992.0; }

}  // namespace simcard
