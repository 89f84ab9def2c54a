// The C library's calls on card nodes and card descriptors, served by the
// front (interpose.h); everything else goes on to the next definition (the C
// library, or a sanitizer's interceptor before it).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <new>
#include <stdexcept>

#include "descriptor_table.h"
#include "interpose.h"

// The C library's exit for a failed fortify check: it ends the process. The _chk forms below call
// it themselves, since they take the place of the library's own checks.
extern "C" [[noreturn]] void __chk_fail(void);

namespace {

template <class F>
F next(const char *name) {
    // RTLD_NEXT starts the search after this library, so the result is the following definition
    // and not the function of the same name below, which would call itself without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The static makes the lookup happen once per function, at its first call. The :: picks the C
// declaration, because inside simcard::kernel a bare poll or close would name the front's own
// function.
#define NEXT(name) \
    static const auto real = next<decltype(&::name)>(#name)

// Result of a front call as the C library returns it.
long result(long rc) {
    // A success leaves errno untouched. A failure of -EBUSY, that is -16, sets errno to 16 and
    // returns -1.
    if (rc >= 0) return rc;
    errno = static_cast<int>(-rc);
    return -1;
}

// What the front threw, as an errno: no exception leaves an interposed
// call. A failed allocation is ENOMEM, as the kernel's.
long thrown() noexcept {
    // Rethrows the exception being handled to sort it by type, so this may be called only from
    // inside a catch block; with no exception active, a bare throw ends the program.
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    } catch (const std::length_error &) {
        // A container asked for more than it can ever hold throws this instead of bad_alloc; to
        // the caller both are a lack of memory.
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

// A call the front serves: fn() is 0 or more, or -errno.
template <class F>
long served(F fn) noexcept {
    long rc;
    try {
        rc = fn();
    } catch (...) {
        rc = thrown();
    }
    // Converted after the try block, so that a returned -errno and a caught exception set errno in
    // the same way.
    return result(rc);
}

// A call the front may serve: fn(&rc) says whether it does, with rc its
// result (a front that throws served it). *out is that result as the C
// library returns it.
template <class F>
bool serves(F fn, long *out) noexcept {
    int rc = 0;
    try {
        // Declined: *out stays unset and the caller must go on to the C library.
        if (!fn(&rc)) return false;
    } catch (...) {
        rc = static_cast<int>(thrown());
    }
    *out = result(rc);
    return true;
}

// O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared: with a plain non-zero
// test, an open with O_DIRECTORY alone would seem to carry a mode that the caller never passed.
bool has_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// Shared by the open functions below. The front sees only the path string, never dirfd, and is
// asked first; `real` is the next openat, used when the path names no card node.
int open_at(int dirfd, const char *path, int flags, mode_t mode,
            int (*real)(int, const char *, int, ...)) {
    long fd;
    if (serves([&](int *rc) { return simcard::kernel::open_node(path, flags, rc); }, &fd))
        return static_cast<int>(fd);
    // The mode is passed even when the caller gave none; it is 0 then, and ignored without O_CREAT
    // or O_TMPFILE.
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

int real_fcntl(int fd, int cmd, long arg) {
    NEXT(fcntl);
    return real(fd, cmd, arg);
}

ssize_t real_read(int fd, void *buf, size_t count) {
    NEXT(read);
    return real(fd, buf, count);
}

ssize_t real_write(int fd, const void *buf, size_t count) {
    NEXT(write);
    return real(fd, buf, count);
}

// Unlike the interposed mmap below, this does not report replaced pages through unmapped(); a
// caller inside the front keeps its own account of them.
void *real_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    NEXT(mmap);
    return real(addr, length, prot, flags, fd, offset);
}

int real_munmap(void *addr, size_t length) {
    NEXT(munmap);
    return real(addr, length);
}

}  // namespace kernel
}  // namespace simcard

using simcard::kernel::owns;

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    // Reading a variadic argument that was not passed is undefined, so the mode is fetched only
    // when the flags call for one.
    if (has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    // openat with AT_FDCWD resolves a relative path as open does, so one helper and one next
    // function serve both.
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
    // Read as a pointer whatever the request is; the front or the next ioctl interprets it by
    // request.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (owns(fd))
        return static_cast<int>(served([&] { return simcard::kernel::ioctl(fd, request, arg); }));
    NEXT(ioctl);
    return real(fd, request, arg);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void *buf, size_t count) {
    if (owns(fd)) return served([&] { return simcard::kernel::read(fd, buf, count); });
    NEXT(read);
    return real(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void *buf, size_t count,
                                                         size_t size) {
    // `size` is what the compiler knows of the buffer's room; a larger count would write past its
    // end, so the process ends before any byte is read. The read called next is the one above, so
    // card descriptors are still served.
    if (count > size) __chk_fail();
    return read(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t count) {
    if (owns(fd)) return served([&] { return simcard::kernel::write(fd, buf, count); });
    NEXT(write);
    return real(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t readv(int fd, const struct iovec *iov, int n) {
    if (owns(fd)) return served([&] { return simcard::kernel::readv(fd, iov, n); });
    NEXT(readv);
    return real(fd, iov, n);
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec *iov, int n) {
    if (owns(fd)) return served([&] { return simcard::kernel::writev(fd, iov, n); });
    NEXT(writev);
    return real(fd, iov, n);
}

__attribute__((visibility("default"))) int close(int fd) {
    // The front is asked first, and a descriptor it handled must not reach the C library's close
    // as well.
    if (simcard::kernel::close(fd)) return 0;
    return simcard::kernel::real_close(fd);
}

__attribute__((visibility("default"))) int close_range(unsigned first, unsigned last, int flags) {
    NEXT(close_range);
    // Marking descriptors close-on-exec keeps them open.
    if (flags & CLOSE_RANGE_CLOEXEC) return real(first, last, flags);
    return static_cast<int>(served([&] {
        return simcard::kernel::closed_range(first, last, [&] { return real(first, last, flags); });
    }));
}

__attribute__((visibility("default"))) void closefrom(int first) {
    NEXT(closefrom);
    // A negative start means from 0. Cast directly, -1 would become 4294967295, and the range up
    // to ~0u would hold that single number.
    const unsigned from = first < 0 ? 0 : static_cast<unsigned>(first);
    served([&] {
        return simcard::kernel::closed_range(from, ~0u, [&] {
            real(first);
            // closefrom returns nothing, so success is reported, which makes the front forget its
            // descriptors in the range.
            return 0;
        });
    });
}

__attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
    long rc;
    if (serves([&](int *r) { return simcard::kernel::poll(fds, n, timeout_ms, r); }, &rc))
        return static_cast<int>(rc);
    return simcard::kernel::real_poll(fds, n, timeout_ms);
}

__attribute__((visibility("default"))) int __poll_chk(struct pollfd *fds, nfds_t n,
                                                     int timeout_ms, size_t size) {
    // Dividing avoids the overflow that n times the entry size could have. With 8-byte entries and
    // a size of 20, two entries fit, so n = 3 ends the process.
    if (size / sizeof *fds < n) __chk_fail();
    return poll(fds, n, timeout_ms);
}

__attribute__((visibility("default"))) int ppoll(struct pollfd *fds, nfds_t n,
                                                 const struct timespec *timeout,
                                                 const sigset_t *sigmask) {
    long rc;
    if (serves([&](int *r) { return simcard::kernel::ppoll(fds, n, timeout, r); }, &rc))
        return static_cast<int>(rc);
    NEXT(ppoll);
    return real(fds, n, timeout, sigmask);
}

__attribute__((visibility("default"))) int select(int n, fd_set *r, fd_set *w, fd_set *e,
                                                  struct timeval *timeout) {
    long rc;
    // The result pointer is called res here because r is already the read set.
    if (serves([&](int *res) { return simcard::kernel::select(n, r, w, e, timeout, res); }, &rc))
        return static_cast<int>(rc);
    NEXT(select);
    return real(n, r, w, e, timeout);
}

__attribute__((visibility("default"))) int pselect(int n, fd_set *r, fd_set *w, fd_set *e,
                                                   const struct timespec *timeout,
                                                   const sigset_t *sigmask) {
    long rc;
    if (serves([&](int *res) { return simcard::kernel::pselect(n, r, w, e, timeout, res); }, &rc))
        return static_cast<int>(rc);
    NEXT(pselect);
    return real(n, r, w, e, timeout, sigmask);
}

__attribute__((visibility("default"))) int epoll_ctl(int epfd, int op, int fd,
                                                     struct epoll_event *event) {
    // The descriptor handed out is a real one that epoll would accept, but it would then watch
    // that descriptor's readiness and not the stream's, so the refusal has to come before the C
    // library's call.
    if (simcard::kernel::epoll_refused(fd)) {
        errno = EPERM;
        return -1;
    }
    NEXT(epoll_ctl);
    return real(epfd, op, fd, event);
}

__attribute__((visibility("default"))) void *mmap(void *addr, size_t length, int prot, int flags,
                                                  int fd, off_t offset) {
    // An anonymous mapping ignores fd, so a card's number passed along with MAP_ANONYMOUS must not
    // lead to the front.
    if (!(flags & MAP_ANONYMOUS) && owns(fd)) {
        void *out = MAP_FAILED;
        const long rc = served([&] {
            return simcard::kernel::map(fd, addr, length, prot, flags, offset, &out);
        });
        // The address travels in out; rc only tells whether it is valid, and served() has already
        // set errno if not.
        return rc < 0 ? MAP_FAILED : out;
    }
    void *const p = simcard::kernel::real_mmap(addr, length, prot, flags, fd, offset);
    // MAP_FIXED replaces whatever was mapped in the range, possibly a card's pages. Without it the
    // kernel picks a free range, so no mapping of the card can be lost.
    if (p != MAP_FAILED && (flags & MAP_FIXED)) simcard::kernel::unmapped(p, length);
    return p;
}

__attribute__((visibility("default"))) int munmap(void *addr, size_t length) {
    const int rc = simcard::kernel::real_munmap(addr, length);
    // Only after the pages are really gone: letting go earlier would drop what a mapping holds
    // while the caller can still reach it, and a failed munmap must leave the record alone.
    if (rc == 0) simcard::kernel::unmapped(addr, length);
    return rc;
}

// A descriptor dup2 or dup3 replaces is forgotten with the call, which
// closes it.
__attribute__((visibility("default"))) int dup(int fd) {
    NEXT(dup);
    const int copy = real(fd);
    // Reported even when fd is not the card's: the new number may still stand in the table from a
    // descriptor closed behind the front's back, and that entry must go.
    if (copy >= 0) simcard::kernel::duplicated(fd, copy);
    return copy;
}

__attribute__((visibility("default"))) int dup2(int fd, int fd2) {
    NEXT(dup2);
    const int copy = real(fd, fd2);
    // Done after the real call, so a failed dup2 leaves the table as it was. With 5 a card
    // descriptor, dup2(5, 9) makes 9 share its file; with 5 an ordinary file and 9 a card
    // descriptor, 9 is forgotten.
    if (copy >= 0) simcard::kernel::duplicated(fd, copy);
    return copy;
}

__attribute__((visibility("default"))) int dup3(int fd, int fd2, int flags) {
    NEXT(dup3);
    const int copy = real(fd, fd2, flags);
    if (copy >= 0) simcard::kernel::duplicated(fd, copy);
    return copy;
}

namespace {

int fcntl_any(int (*real)(int, int, ...), int fd, int cmd, va_list ap) {
    // Fetched as a pointer for every command, which also carries the integer arguments; commands
    // without an argument ignore it.
    void *arg = va_arg(ap, void *);
    const int rc = real(fd, cmd, arg);
    // Only for these two commands is the result a new descriptor: fcntl(5, F_DUPFD, 10) returning
    // 12 records 12 as a copy of 5. For F_GETFL it is a word of flags and must not enter the
    // table.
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
// An alias is a second name for the same code, so a change to open changes open64 too. It needs
// its target defined in this same source file under its unmangled C name.
__attribute__((visibility("default"), alias("open"))) int open64(const char *, int, ...);
__attribute__((visibility("default"), alias("openat"))) int openat64(int, const char *, int, ...);
__attribute__((visibility("default"), alias("__open_2"))) int __open64_2(const char *, int);
__attribute__((visibility("default"), alias("mmap"))) void *mmap64(void *, size_t, int, int, int,
                                                                   off64_t);
__attribute__((visibility("default"), alias("fcntl"))) int fcntl64(int, int, ...);

}  // extern "C"
