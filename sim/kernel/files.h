// Open files of the kernel-interface front: one per successful open of a
// card node, shared by the descriptors dup() made of it, released when the
// last of them is closed and no call is inside it any more.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "state.h"

namespace simcard {
namespace kernel {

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

// Opens of each node kind: a descriptor, or -errno.
int open_control(unsigned card, int flags);
int open_pcm(unsigned card, unsigned device, bool capture, int flags);

// Copies between the caller's memory and the front's that fail on a bad
// address (as the kernel's copy_from_user does) instead of crashing.
bool from_user(void *to, const void *from, size_t n);
bool to_user(void *to, const void *from, size_t n);

// options.cpp: the environment's card options, applied once.
void load_options_once();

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

// The card's value-change events for control `id` of `card`.
void notify_value(State &st, int card, unsigned id);

}  // namespace kernel
}  // namespace simcard

namespace simcard {
namespace kernel {

// INFO of a PCM endpoint (also answered through the control node).
void fill_pcm_info(int card, const Card &c, const Endpoint &ep, bool busy, struct snd_pcm_info &info);
// A card node's generation check: the model behind a file still exists.
inline bool current(const State &st, uint64_t generation) { return st.generation == generation; }

}  // namespace kernel
}  // namespace simcard
