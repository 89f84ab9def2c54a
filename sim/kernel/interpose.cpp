// The C library's calls on card nodes and card descriptors, served by the
// front (front.h); everything else goes on to the next definition (the C
// library, or a sanitizer's interceptor before it).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "front.h"

namespace {

// Exports functions under the C library's names that serve card paths and descriptors from the
// front and pass the rest to the next definition, found by dlsym. Opens are recognised by path,
// later calls by looking the descriptor up in the front's table. The dup family and fcntl report a
// new number once the real call has made it, so that it shares the File. real_close and real_poll
// lead the front past these exports, which would otherwise call back into it.
template <class F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Each use declares `real` as a static of its function, so the lookup happens once, at the first
// call. The :: matters: inside namespace kernel, plain `close` and `poll` name the front's own
// functions.
#define NEXT(name) \
    static const auto real = next<decltype(&::name)>(#name)

// Result of a front call as the C library returns it.
long result(long rc) {
    // -ENOENT is -2, so errno becomes 2 and the caller gets -1; a success leaves errno alone.
    if (rc >= 0) return rc;
    errno = static_cast<int>(-rc);
    return -1;
}

// O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; otherwise opening a
// directory would read a mode the caller never passed.
bool has_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

int open_at(int dirfd, const char *path, int flags, mode_t mode,
            int (*real)(int, const char *, int, ...)) {
    // A node the front refuses also ends here: open_node returns true with -ENOENT in `fd`, and
    // the real open is not tried.
    int fd;
    // Card nodes are named absolutely; relative names are not ours.
    if (path && path[0] == '/' && simcard::kernel::open_node(path, flags, &fd))
        return static_cast<int>(result(fd));
    return real(dirfd, path, flags, mode);
}

}  // namespace

namespace simcard {
namespace kernel {

int real_close(int fd) {
    NEXT(close);
    return real(fd);
}

int real_poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
    NEXT(poll);
    return real(fds, n, timeout_ms);
}

}  // namespace kernel
}  // namespace simcard

using simcard::kernel::owns;

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    NEXT(openat);
    return open_at(AT_FDCWD, path, flags, mode, real);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    NEXT(openat);
    return open_at(dirfd, path, flags, mode, real);
}

// The fortified forms a program built with _FORTIFY_SOURCE calls.
__attribute__((visibility("default"))) int __open_2(const char *path, int flags) {
    NEXT(openat);
    return open_at(AT_FDCWD, path, flags, 0, real);
}

__attribute__((visibility("default"))) int __openat_2(int dirfd, const char *path, int flags) {
    NEXT(openat);
    return open_at(dirfd, path, flags, 0, real);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    // The optional argument is taken as one pointer-sized word whatever the request, and passed on
    // as it came.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (owns(fd)) return static_cast<int>(result(simcard::kernel::ioctl(fd, request, arg)));
    NEXT(ioctl);
    return real(fd, request, arg);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void *buf, size_t count) {
    if (owns(fd)) return result(simcard::kernel::read(fd, buf, count));
    NEXT(read);
    return real(fd, buf, count);
}

__attribute__((visibility("default"))) int close(int fd) {
    // Lookup and removal happen under one lock, so of two threads closing the same card descriptor
    // only one gets true.
    if (simcard::kernel::close(fd)) return 0;
    return simcard::kernel::real_close(fd);
}

__attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
    return simcard::kernel::poll(fds, n, timeout_ms);
}

__attribute__((visibility("default"))) int ppoll(struct pollfd *fds, nfds_t n,
                                                 const struct timespec *timeout,
                                                 const sigset_t *sigmask) {
    bool ours = false;
    for (nfds_t i = 0; i < n && !ours; ++i) ours = owns(fds[i].fd);
    if (!ours) {
        NEXT(ppoll);
        return real(fds, n, timeout, sigmask);
    }
    // The signal mask is not applied over card descriptors.
    const int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000)
                           : -1;
    // Whole milliseconds, rounded down: 1 s and 2,500,000 ns make 1002. A null timeout becomes -1,
    // which waits forever.
    return simcard::kernel::poll(fds, n, ms);
}

// Neither the status and control pages nor the data buffer are mapped.
__attribute__((visibility("default"))) void *mmap(void *addr, size_t length, int prot, int flags,
                                                  int fd, off_t offset) {
    // An anonymous mapping has no descriptor behind it, so it skips the table and its mutex.
    if (!(flags & MAP_ANONYMOUS) && owns(fd)) {
        errno = ENXIO;
        return MAP_FAILED;
    }
    NEXT(mmap);
    return real(addr, length, prot, flags, fd, offset);
}

__attribute__((visibility("default"))) int dup(int fd) {
    NEXT(dup);
    const int copy = real(fd);
    if (copy >= 0) simcard::kernel::duplicated(fd, copy);
    return copy;
}

__attribute__((visibility("default"))) int dup2(int fd, int fd2) {
    NEXT(dup2);
    // The real dup2 would silently replace fd2 and leave its old entry in the table, sending later
    // calls to the wrong File. Equal numbers change nothing, so closing then would destroy the
    // descriptor to be kept.
    if (fd != fd2 && owns(fd2)) simcard::kernel::close(fd2);
    const int copy = real(fd, fd2);
    if (copy >= 0) simcard::kernel::duplicated(fd, copy);
    return copy;
}

__attribute__((visibility("default"))) int dup3(int fd, int fd2, int flags) {
    NEXT(dup3);
    if (fd != fd2 && owns(fd2)) simcard::kernel::close(fd2);
    const int copy = real(fd, fd2, flags);
    if (copy >= 0) simcard::kernel::duplicated(fd, copy);
    return copy;
}

namespace {

int fcntl_any(int (*real)(int, int, ...), int fd, int cmd, va_list ap) {
    void *arg = va_arg(ap, void *);
    // Flag commands act on the eventfd itself, which is where File::nonblocking later reads
    // O_NONBLOCK.
    const int rc = real(fd, cmd, arg);
    if (rc >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))
        simcard::kernel::duplicated(fd, rc);
    return rc;
}

}  // namespace

__attribute__((visibility("default"))) int fcntl(int fd, int cmd, ...) {
    NEXT(fcntl);
    va_list ap;
    va_start(ap, cmd);
    const int rc = fcntl_any(real, fd, cmd, ap);
    va_end(ap);
    return rc;
}

// On a 64-bit C library the large-file forms are the same calls.
static_assert(sizeof(off_t) == sizeof(off64_t), "a 64-bit C library");
// Aliases share one body and so one `real`; a wrapper could not hand on the variadic mode without
// repeating the flag test.
__attribute__((visibility("default"), alias("open"))) int open64(const char *, int, ...);
__attribute__((visibility("default"), alias("openat"))) int openat64(int, const char *, int, ...);
__attribute__((visibility("default"), alias("__open_2"))) int __open64_2(const char *, int);
__attribute__((visibility("default"), alias("mmap"))) void *mmap64(void *, size_t, int, int, int,
                                                                   off64_t);
__attribute__((visibility("default"), alias("fcntl"))) int fcntl64(int, int, ...);

}  // extern "C"
