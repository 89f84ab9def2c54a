// The peak resident memory of this process over a piece of work (Linux).
#pragma once

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The process's peak resident size (VmHWM), in bytes; -1 when unknown.
inline long long peak_resident_bytes() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kib = -1;
    while (kib < 0 && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtoll(line + 6, nullptr, 10);
    std::fclose(f);
    return kib < 0 ? -1 : kib * 1024;
}

// How far the peak rose above the resident size while `work` ran: the peak
// starts again from the current size ("5" to clear_refs), once freed heap
// pages are given back, so that growth into them shows. -1 when the kernel
// cannot say.
template <class Work>
long long peak_growth(Work work) {
    malloc_trim(0);
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return -1;
    const bool reset = std::fputs("5", f) >= 0;
    if (std::fclose(f) != 0 || !reset) return -1;
    const long long before = peak_resident_bytes();
    work();
    const long long after = peak_resident_bytes();
    return before < 0 || after < 0 ? -1 : after - before;
}
