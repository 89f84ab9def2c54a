// The kernel-interface front's descriptor table: the calls on card
// descriptors the interposer hands over, and the open files behind them,
// one per successful open of a card node, shared by the descriptors dup()
// made of it, released when the last of them is closed and no call is
// inside it any more.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/card_model.h"

namespace simcard {
namespace kernel {

// Whether `path` names a node of the card; then *result is the descriptor
// or -errno.
bool open_node(const char *path, int flags, int *result);
// Whether `fd` is a descriptor of the front.
bool owns(int fd);
// Calls on a card descriptor: 0 or more on success, -errno on failure (the
// errno the kernel gives).
long ioctl(int fd, unsigned long request, void *arg);
ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
ssize_t readv(int fd, const struct iovec *iov, int n);
ssize_t writev(int fd, const struct iovec *iov, int n);
// A card descriptor is closed (or its last duplicate): true when handled.
bool close(int fd);
// `newfd` now refers to what `oldfd` does (or to no file of the card's).
void duplicated(int oldfd, int newfd);
// Runs `close` (the C library's close_range or closefrom), then forgets
// descriptors first..last if it succeeded (0); close's result.
int closed_range(unsigned first, unsigned last, const std::function<int()> &close);
// poll, ppoll, select and pselect of the caller's sets: false when the C
// library serves the call (no descriptor whose readiness only the front
// knows is in them, or the kernel would refuse the set's size); else
// *result is the count or -errno. `timeout_ms` < 0 waits forever.
bool poll(struct pollfd *fds, nfds_t n, int timeout_ms, int *result);
bool ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, int *result);
bool select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout, int *result);
bool pselect(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout,
             int *result);
// Whether epoll_ctl must refuse `fd`: a card descriptor only the front polls.
bool epoll_refused(int fd);
// mmap(2) of a card descriptor: 0 with *out the caller's mapping, or -errno.
int map(int fd, void *addr, size_t length, int prot, int flags, off_t offset, void **out);
// The caller's pages from `addr` for `length` bytes are no longer what they
// were (munmap, or an mmap with MAP_FIXED over them): the card's mappings
// among them are let go.
void unmapped(void *addr, size_t length) noexcept;

class File {
public:
    explicit File(int signal_fd) : signal_fd_(signal_fd) {}
    virtual ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // `fd` is the descriptor the call came through (its O_NONBLOCK counts).
    virtual long ioctl(int fd, unsigned long request, void *arg) = 0;
    // The data calls the file has: read(2) and readv(2) (kReads), write(2)
    // and writev(2) (kWrites), as the kernel's FMODE_CAN_READ and
    // FMODE_CAN_WRITE; one it has not fails with EINVAL before reaching it.
    enum Ops : unsigned { kReads = 1, kWrites = 2 };
    virtual unsigned ops() const { return 0; }
    // read(2) into, or write(2) from, `count` bytes at `buf` (user memory),
    // of a kind ops() has: the bytes moved, or -errno.
    virtual ssize_t io(int fd, void *buf, size_t count, bool write);
    // readv(2)/writev(2) of segments already read in, none too long: by
    // default, as for a driver without vectored calls, one io() a segment
    // until one falls short.
    virtual ssize_t io_vector(int fd, const std::vector<iovec> &segments, bool write);
    // Poll events ready now (POLLIN/POLLOUT/POLLERR...), with the lock held.
    virtual short ready(State &st) = 0;
    // Whether poll must ask ready(): the descriptor alone cannot say.
    virtual bool polled_by_front() const = 0;
    // mmap(2) of the file: 0 with `addr` the caller's mapping, and `keep`
    // what the mapping holds until it is unmapped (the file itself is held
    // too), or -errno. A file without mmap answers as the kernel's: ENODEV.
    struct Mapped {
        void *addr = nullptr;
        std::shared_ptr<void> keep;
    };
    virtual int map(void *addr, size_t length, int prot, int flags, off_t offset, Mapped &out);
    // The last descriptor of the file was closed and no call is inside it
    // (called once, without any lock held).
    virtual void release() = 0;

protected:
    // Makes the descriptors readable (signal) or not (drain); neither ever
    // blocks.
    void signal() const;
    void drain() const;
    static bool nonblocking(int fd);
    // The open file's O_NONBLOCK, whichever descriptor set it (and after
    // the caller's descriptor was closed).
    bool nonblocking() const { return nonblocking(signal_fd_); }

private:
    int signal_fd_;  // a private duplicate of the descriptor handed out
};

// A new descriptor for an open with `flags` (O_NONBLOCK, O_CLOEXEC), and
// the private duplicate File keeps for signalling; -errno on failure.
int new_descriptor(int flags, int *signal_fd);

// Descriptor table of the process. install() is called with the state lock
// held; what find() gives does not keep the file open.
int install(std::shared_ptr<File> file, int fd);
std::shared_ptr<File> find(int fd);

// Copies between the caller's memory and the front's that fail on a bad
// address (as the kernel's copy_from_user does) instead of crashing.
bool from_user(void *to, const void *from, size_t n);
bool to_user(void *to, const void *from, size_t n);

template <class T>
bool get(T &out, const void *arg) { return from_user(&out, arg, sizeof out); }
template <class T>
bool put(void *arg, const T &in) { return to_user(arg, &in, sizeof in); }
// Reads the argument, lets `fn` answer in it, and writes it back unless
// `fn` failed (-errno); the result is fn's.
template <class T, class F>
long in_out(void *arg, F fn) {
    auto v = std::make_unique<T>();
    if (!get(*v, arg)) return -EFAULT;
    const long rc = fn(*v);
    if (rc < 0) return rc;
    return put(arg, *v) ? rc : -EFAULT;
}

// A card node's generation check: the model behind a file still exists.
inline bool current(const State &st, uint64_t generation) { return st.generation == generation; }

}  // namespace kernel
}  // namespace simcard
