// Memory a card file shares with its caller through mmap: the data buffer
// of a PCM with mmap access, its status and control pages. The card reads
// and writes its own view; each mmap of the caller maps the same pages
// again, and keeps them after the card lets its view go (as a mapping of a
// device keeps its pages).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace simcard {
namespace kernel {

class SharedMemory {
public:
    // `bytes` rounded up to whole pages, zeroed; null when the system
    // cannot make it (errno set).
    static std::unique_ptr<SharedMemory> make(size_t bytes);
    ~SharedMemory();
    SharedMemory(const SharedMemory &) = delete;
    SharedMemory &operator=(const SharedMemory &) = delete;

    uint8_t *data() const { return view_; }
    size_t size() const { return size_; }
    // A mapping for the caller of `length` bytes from `offset`, with the
    // caller's address hint, protection and flags; MAP_FAILED with errno
    // set on failure.
    void *map(void *addr, size_t length, int prot, int flags, off_t offset) const;

    static size_t page_size();

private:
    SharedMemory(int fd, uint8_t *view, size_t size) : fd_(fd), view_(view), size_(size) {}
    int fd_;
    uint8_t *view_;
    size_t size_;
};

}  // namespace kernel
}  // namespace simcard
