// Descriptor table, user-memory copies and the entry points of front.h.
#include "files.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "front.h"

namespace simcard {
namespace kernel {
namespace {

// Keeps one process-wide map from descriptor numbers to shared File objects and routes each call
// on a number to its File. open_node recognises paths, install enters a number, find serves ioctl,
// read and poll, and close and duplicated change entries. File::descriptors, not the shared_ptr's
// own count, decides when release() runs, since a call in progress also holds a reference. The
// mutex is dropped before ioctl, read, ready or release is called on a File.
struct Table {
    std::mutex mu;
    std::unordered_map<int, std::shared_ptr<File>> files;
};

Table &table() {
    static Table *const t = new Table;  // never destroyed: calls come at exit
    return *t;
}

// Descriptors of the front open now: zero lets every call pass at once.
std::atomic<int> open_count{0};

// A bad address makes these system calls fail with EFAULT where a direct copy would fault. The
// local side is the front's buffer, the remote side the caller's, though both lie in this process.
// A short transfer is a failure: 8 bytes moved out of 16 return false.
bool copy_self(void *to, const void *from, size_t n, bool read) {
    if (n == 0) return true;
    iovec local{read ? to : const_cast<void *>(from), n};
    iovec remote{read ? const_cast<void *>(from) : to, n};
    const ssize_t done = read ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                              : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (done == static_cast<ssize_t>(n)) return true;
    if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
        // Without cross-memory calls (a seccomp filter): a plain copy.
        if (!to || !from) return false;
        std::memcpy(to, from, n);
        return true;
    }
    return false;
}

}  // namespace

File::~File() { real_close(signal_fd_); }

ssize_t File::read(int, void *, size_t) { return -EINVAL; }

void File::signal() const {
    const uint64_t one = 1;
    if (::write(signal_fd_, &one, sizeof one) < 0) {
        // Full counter: readable anyway.
    }
}

// One read takes the whole counter and resets it: after three signals it holds 3, and a single
// drain leaves the descriptors unreadable.
void File::drain() const {
    uint64_t value;
    // The private duplicate shares the caller's O_NONBLOCK: read only when
    // the counter holds something, so that this never blocks.
    pollfd p{signal_fd_, POLLIN, 0};
    if (real_poll(&p, 1, 0) == 1 && ::read(signal_fd_, &value, sizeof value) < 0) {
        // Nothing pending.
    }
}

bool File::nonblocking(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK);
}

bool from_user(void *to, const void *from, size_t n) { return copy_self(to, from, n, true); }
bool to_user(void *to, const void *from, size_t n) { return copy_self(to, from, n, false); }

// `fd` must have no entry yet: open_count grows by one even where the map would only replace a
// value.
int install(std::shared_ptr<File> file, int fd) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    ++file->descriptors;
    t.files[fd] = std::move(file);
    ++open_count;
    return fd;
}

std::shared_ptr<File> find(int fd) {
    if (open_count.load(std::memory_order_relaxed) == 0 || fd < 0) return nullptr;
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.files.find(fd);
    return it == t.files.end() ? nullptr : it->second;
}

bool open_node(const char *path, int flags, int *result) {
    if (!path || std::strncmp(path, "/dev/snd/", 9) != 0) return false;
    // Comes before the card is looked up, so that devices the environment removes are already
    // absent at the first open.
    load_options_once();
    const char *name = path + 9;
    unsigned card, device;
    char dir, end;
    int n = 0;
    // %n stores the length read without being counted, and the last %c catches trailing text:
    // "controlC0" gives 1 with n = 9, "controlC0x" gives 2 and does not match.
    if (std::sscanf(name, "controlC%u%n%c", &card, &n, &end) == 1 &&
        name[n] == '\0' && std::strlen(name) == static_cast<size_t>(n)) {
        *result = open_control(card, flags);
        return true;
    }
    if (std::sscanf(name, "pcmC%uD%u%c%n%c", &card, &device, &dir, &n, &end) == 3 &&
        name[n] == '\0' && (dir == 'p' || dir == 'c')) {
        *result = open_pcm(card, device, dir == 'c', flags);
        return true;
    }
    // Another node of the sound directory (timer, seq, hwdep): absent.
    *result = -ENOENT;
    return true;
}

bool owns(int fd) { return find(fd) != nullptr; }

long ioctl(int fd, unsigned long request, void *arg) {
    std::shared_ptr<File> f = find(fd);
    return f ? f->ioctl(fd, request, arg) : -EBADF;
}

ssize_t read(int fd, void *buf, size_t count) {
    std::shared_ptr<File> f = find(fd);
    return f ? f->read(fd, buf, count) : -EBADF;
}

bool close(int fd) {
    // Declared outside the block so that release(), and perhaps the destructor, run without the
    // mutex.
    std::shared_ptr<File> last;
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.mu);
        auto it = t.files.find(fd);
        if (it == t.files.end()) return false;
        if (--it->second->descriptors == 0) last = it->second;
        // Erased before real_close: once the number is free, another thread's open may get it and
        // install its own entry, which a later erase would remove.
        t.files.erase(it);
        --open_count;
    }
    real_close(fd);
    if (last) last->release();
    return true;
}

void duplicated(int oldfd, int newfd) {
    if (newfd < 0 || newfd == oldfd) return;
    std::shared_ptr<File> f = find(oldfd);
    if (!f) return;
    // dup2 onto one of ours closes that one first.
    close(newfd);
    install(std::move(f), newfd);
}

int poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
    std::vector<std::shared_ptr<File>> files(n);
    bool any = false;
    for (nfds_t i = 0; i < n; ++i) {
        files[i] = find(fds[i].fd);
        if (files[i] && files[i]->polled_by_front()) any = true;
        else files[i] = nullptr;
    }
    if (!any) return real_poll(fds, n, timeout_ms);
    // The others are polled by the C library, ours asked between slices.
    std::vector<pollfd> rest(fds, fds + n);
    // poll skips a negative descriptor and zeroes its revents, so both arrays keep the same
    // indices.
    for (nfds_t i = 0; i < n; ++i)
        if (files[i]) rest[i].fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int count = 0;
        {
            // Locked anew for each pass and freed before the wait below, so that other threads can
            // change the model meanwhile.
            State &st = state();
            auto l = lock(st);
            for (nfds_t i = 0; i < n; ++i) {
                if (!files[i]) continue;
                const short mask = fds[i].events | POLLERR | POLLHUP | POLLNVAL;
                fds[i].revents = static_cast<short>(files[i]->ready(st) & mask);
                if (fds[i].revents) ++count;
            }
        }
        int slice = 2;
        if (count > 0) slice = 0;
        else if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            // With 1.4 ms left the slice is 1. The floor of zero matters: a negative slice would
            // make real_poll wait forever.
            slice = static_cast<int>(std::max<long long>(0, std::min<long long>(slice, left)));
        }
        const int others = real_poll(rest.data(), n, slice);
        // This is -1 with errno set, not -errno as from ioctl and read; the interposed poll
        // returns it unchanged.
        if (others < 0) return others;
        for (nfds_t i = 0; i < n; ++i) {
            if (files[i]) continue;
            fds[i].revents = rest[i].revents;
            if (rest[i].revents) ++count;
        }
        if (count > 0 || (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline))
            return count;
    }
}

int new_descriptor(int flags, int *signal_fd) {
    const int fd = eventfd(0, ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0) |
                                  ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
    if (fd < 0) return -errno;
    *signal_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The duplicate is made before `fd` is installed, so the interposed fcntl finds no File for it
    // and the private number stays out of the table.
    if (*signal_fd < 0) {
        const int err = errno;
        real_close(fd);
        return -err;
    }
    return fd;
}

}  // namespace kernel
}  // namespace simcard
