// Open files of the kernel-interface front: one per successful open of a
// card node, shared by the descriptors dup() made of it, released with the
// last of them.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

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
    virtual ssize_t read(int fd, void *buf, size_t count);
    // Poll events ready now (POLLIN/POLLOUT/POLLERR...), with the lock held.
    virtual short ready(State &st) = 0;
    // Whether poll must ask ready(): the descriptor alone cannot say.
    virtual bool polled_by_front() const = 0;
    // The last descriptor of the file was closed (called once, without any
    // lock held).
    virtual void release() = 0;

    unsigned descriptors = 0;  // guarded by the descriptor table

protected:
    // Makes the descriptors readable (signal) or not (drain).
    void signal() const;
    void drain() const;
    static bool nonblocking(int fd);

private:
    int signal_fd_;  // a private duplicate of the descriptor handed out
};

// A new descriptor for an open with `flags` (O_NONBLOCK, O_CLOEXEC), and
// the private duplicate File keeps for signalling; -errno on failure.
int new_descriptor(int flags, int *signal_fd);

// Descriptor table of the process.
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
