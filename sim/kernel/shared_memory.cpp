/*
 * Creates a block of whole pages in an anonymous memory file, keeps one read-write view for the
 * object's own life, and maps the same descriptor again on request.
 */
#include "shared_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "interpose.h"

namespace simcard {
namespace kernel {

size_t SharedMemory::page_size() {
    static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

std::unique_ptr<SharedMemory> SharedMemory::make(size_t bytes) {
    const size_t page = page_size();
    // Rounds up: with 4096-byte pages 4097 gives 8192. Zero stays zero, a length mmap refuses, so
    // the result is null.
    const size_t size = (bytes + page - 1) / page * page;
    const int fd = memfd_create("simcard-pcm", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void *view = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        view = real_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        // Closing may overwrite errno, and the caller is promised the cause of the failure.
        const int err = errno;
        real_close(fd);
        errno = err;
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(fd, static_cast<uint8_t *>(view), size));
}

SharedMemory::~SharedMemory() {
    real_munmap(view_, size_);
    real_close(fd_);
}

void *SharedMemory::map(void *addr, size_t length, int prot, int flags, off_t offset) const {
    return real_mmap(addr, length, prot, flags, fd_, offset);
}

}  // namespace kernel
}  // namespace simcard
