// Descriptor table, user-memory copies and the calls on card descriptors.
#include "descriptor_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "control.h"
#include "interpose.h"
#include "options.h"
#include "pcm_node.h"
#include "shared_memory.h"

namespace simcard {
namespace kernel {
namespace {

// An open file as the kernel holds one: by each descriptor of it and by
// each call inside it, the file being released with the last of them.
struct Open {
    explicit Open(std::shared_ptr<File> f) : file(std::move(f)) {}
    ~Open() { file->release(); }
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;

    const std::shared_ptr<File> file;
    int access = O_RDWR;  // the open's O_ACCMODE, guarded by the table
};
using Held = std::shared_ptr<Open>;

// A Held is let go only outside the table's lock (and the state's): the
// last one releases the file, which takes the state lock.
class Table {
public:
    std::mutex mu;

    // With mu held: the entry of `fd` set to `open` (none for null); the
    // entry it replaces.
    Held exchange(int fd, Held open) {
        Held old;
        auto it = files_.find(fd);
        if (it != files_.end()) {
            old = std::move(it->second);
            if (open) it->second = std::move(open);
            else files_.erase(it);
        } else if (open) {
            files_.emplace(fd, std::move(open));
        }
        count_.store(files_.size(), std::memory_order_relaxed);
        return old;
    }
    // With mu held: the entries of descriptors first..last, removed.
    std::vector<Held> take(unsigned first, unsigned last) {
        std::vector<Held> gone;
        for (auto it = files_.begin(); it != files_.end();) {
            const auto fd = static_cast<unsigned>(it->first);
            if (fd < first || fd > last) {
                ++it;
                continue;
            }
            gone.push_back(std::move(it->second));
            it = files_.erase(it);
        }
        count_.store(files_.size(), std::memory_order_relaxed);
        return gone;
    }
    // With mu held.
    const Held *get(int fd) const {
        auto it = files_.find(fd);
        return it == files_.end() ? nullptr : &it->second;
    }
    // No descriptor of the front open: every call passes at once.
    bool empty() const { return count_.load(std::memory_order_relaxed) == 0; }

    // Entries that install() replaced (descriptors closed past the front)
    // while the state lock was held, let go when the open returns.
    std::vector<Held> replaced;

private:
    std::unordered_map<int, Held> files_;
    std::atomic<size_t> count_{0};
};

Table &table() {
    static Table *const t = new Table;  // never destroyed: calls come at exit
    return *t;
}

// The caller's mappings of card files, by the pages each still covers (a
// munmap may take part of one). A mapping holds its file, as the kernel's
// holds the file it maps, and what the file gave it to keep, until its last
// page is unmapped; it is let go outside the lock.
struct Mapping {
    Held open;
    std::shared_ptr<void> keep;
};

class Mappings {
public:
    std::mutex mu;

    // With mu held.
    void add(uintptr_t start, uintptr_t end, std::shared_ptr<Mapping> m) {
        pieces_[start] = Piece{end, std::move(m)};
        count_.store(pieces_.size(), std::memory_order_relaxed);
    }
    // With mu held: start..end taken out of every piece; the pieces gone.
    void remove(uintptr_t start, uintptr_t end, std::vector<std::shared_ptr<Mapping>> &gone) {
        auto it = pieces_.lower_bound(start);
        if (it != pieces_.begin() && std::prev(it)->second.end > start) --it;
        while (it != pieces_.end() && it->first < end) {
            const uintptr_t from = it->first;
            Piece piece = std::move(it->second);
            it = pieces_.erase(it);
            if (from < start) pieces_[from] = Piece{start, piece.mapping};
            if (piece.end > end) it = pieces_.emplace(end, Piece{piece.end, piece.mapping}).first;
            gone.push_back(std::move(piece.mapping));
        }
        count_.store(pieces_.size(), std::memory_order_relaxed);
    }
    // Without building the list: munmap may come before anything else
    // (from an allocator, at start-up).
    static bool empty() { return count_.load(std::memory_order_relaxed) == 0; }

private:
    struct Piece {
        uintptr_t end;
        std::shared_ptr<Mapping> mapping;
    };
    std::map<uintptr_t, Piece> pieces_;
    static inline std::atomic<size_t> count_{0};
};

Mappings &mappings() {
    static Mappings *const m = new Mappings;  // never destroyed, as the table
    return *m;
}

// The pages from `addr` for `length` bytes, as the kernel rounds a range.
std::pair<uintptr_t, uintptr_t> pages_of(const void *addr, size_t length) {
    const uintptr_t page = SharedMemory::page_size();
    const auto start = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t end = start + std::min<uintptr_t>(length, UINTPTR_MAX - start);
    return {start / page * page, end > UINTPTR_MAX - page ? UINTPTR_MAX : (end + page - 1) / page * page};
}

Held hold(int fd) {
    Table &t = table();
    if (t.empty() || fd < 0) return nullptr;
    std::lock_guard<std::mutex> g(t.mu);
    const Held *h = t.get(fd);
    return h ? *h : nullptr;
}

// fork() while other threads are inside the card: the child has only the
// forking thread. The card's locks are taken before the fork, in the order
// the front nests them, and let go on both sides; the child's condition
// variables are made anew, since a waiter recorded in one did not come
// along and waking it would wait for it forever.
void before_fork() {
    state().mu.lock();
    table().mu.lock();
    mappings().mu.lock();
}

void after_fork_in_parent() {
    mappings().mu.unlock();
    table().mu.unlock();
    state().mu.unlock();
}

void after_fork_in_child() {
    State &st = state();
    for (std::condition_variable *cv : {&st.cv, &st.calls_cv}) new (cv) std::condition_variable;
    st.clock.renew_after_fork();
    after_fork_in_parent();
}

[[maybe_unused]] const int fork_handlers =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

// A copy between the caller's memory and the front's through a pipe of its
// own: write(2) reads the source and read(2) writes the destination with
// the kernel's own checks of user memory (a page that is not mapped, or not
// writable, is EFAULT), and the pipe is no other thread's or process's. For
// a process that may not make cross-memory calls (a seccomp filter); false
// too when no pipe can be made.
bool copy_through_pipe(void *to, const void *from, size_t n) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    auto *dst = static_cast<char *>(to);
    const auto *src = static_cast<const char *>(from);
    bool ok = true;
    while (ok && n > 0) {
        // As much as the pipe takes, then all of it back.
        const ssize_t in = real_write(p[1], src, n);
        ok = in > 0;
        for (ssize_t left = ok ? in : 0; left > 0 && ok;) {
            const ssize_t out = real_read(p[0], dst, static_cast<size_t>(left));
            ok = out > 0;
            if (!ok) break;
            dst += out;
            left -= out;
        }
        if (!ok) break;
        src += in;
        n -= static_cast<size_t>(in);
    }
    real_close(p[0]);
    real_close(p[1]);
    return ok;
}

bool copy_self(void *to, const void *from, size_t n, bool read) {
    if (n == 0) return true;
    iovec local{read ? to : const_cast<void *>(from), n};
    iovec remote{read ? const_cast<void *>(from) : to, n};
    const ssize_t done = read ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                              : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (done == static_cast<ssize_t>(n)) return true;
    if (done < 0 && (errno == ENOSYS || errno == EPERM)) return copy_through_pipe(to, from, n);
    return false;
}

// ---- paths ----------------------------------------------------------------

// The caller's path, copied as the kernel copies one: false on a bad
// address or a path longer than PATH_MAX. A page at a time, since the end
// of the string may be the end of what is mapped.
bool path_from_user(const char *user, std::string &path) {
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    std::vector<char> buf(PATH_MAX);
    for (size_t done = 0; done < buf.size();) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(user) + done;
        const size_t chunk = std::min<size_t>(page - at % page, buf.size() - done);
        if (!from_user(buf.data() + done, user + done, chunk)) return false;
        const auto *end = static_cast<const char *>(std::memchr(buf.data() + done, '\0', chunk));
        done += chunk;
        if (!end) continue;
        path.assign(buf.data(), static_cast<size_t>(end - buf.data()));
        return true;
    }
    return false;
}

struct Node {
    bool pcm = false;
    unsigned card = 0, device = 0;
    bool capture = false;
};

// A card or device number as the kernel writes it in a node's name:
// decimal, without a sign or a leading zero. Moves `s` past it.
bool number(const char *&s, unsigned &out) {
    if (!std::isdigit(static_cast<unsigned char>(s[0])) ||
        (s[0] == '0' && std::isdigit(static_cast<unsigned char>(s[1]))))
        return false;
    const auto [end, ec] = std::from_chars(s, s + std::strlen(s), out);
    s = end;
    return ec == std::errc();
}

// controlC<card> or pcmC<card>D<device><p|c>.
bool parse_node(const std::string &name, Node &node) {
    const char *s = name.c_str();
    if (name.rfind("controlC", 0) == 0) {
        s += 8;
        return number(s, node.card) && *s == '\0';
    }
    if (name.rfind("pcmC", 0) != 0) return false;
    s += 4;
    node.pcm = true;
    if (!number(s, node.card) || *s++ != 'D' || !number(s, node.device)) return false;
    node.capture = *s == 'c';
    return (*s == 'p' || *s == 'c') && s[1] == '\0';
}

// Whether `path` leads into the card's directory /dev/snd, resolved by name
// as the kernel resolves "//", "." and "..": then `name` is the entry it
// reaches and `beyond` whether it goes on past it (as past a directory:
// a "/", more components).
bool card_entry(const char *path, std::string &name, bool &beyond) {
    std::vector<std::string> at;
    for (const char *p = path;;) {
        while (*p == '/') ++p;
        if (*p == '\0') break;
        const char *end = std::strchr(p, '/');
        if (!end) end = p + std::strlen(p);
        const std::string part(p, end);
        p = end;
        if (part == "..") {
            if (!at.empty()) at.pop_back();
        } else if (part != ".") {
            at.push_back(part);
        }
        if (at.size() == 3 && at[0] == "dev" && at[1] == "snd") {
            name = at[2];
            beyond = *p != '\0';
            return true;
        }
    }
    return false;
}

bool exists(const Node &node) {
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, node.card > INT_MAX ? -1 : static_cast<int>(node.card));
    if (!c || !node.pcm) return c != nullptr;
    const Endpoint *ep = find_endpoint(*c, node.device, node.capture);
    return ep && ep->present;
}

// ---- data calls -------------------------------------------------------------

// The kernel's checks before a data call reaches the driver: the open's
// access mode (EBADF), then whether the file has the call (EINVAL).
long check_io(const Open &open, bool write) {
    int access;
    {
        std::lock_guard<std::mutex> g(table().mu);
        access = open.access;
    }
    if (access == (write ? O_RDONLY : O_WRONLY)) return -EBADF;
    return (open.file->ops() & (write ? File::kWrites : File::kReads)) ? 0 : -EINVAL;
}

ssize_t io(int fd, void *buf, size_t count, bool write) {
    const Held h = hold(fd);
    if (!h) return -EBADF;
    if (const long rc = check_io(*h, write)) return rc;
    if (count > SSIZE_MAX) return -EINVAL;
    return h->file->io(fd, buf, count, write);
}

ssize_t io_vector(int fd, const iovec *user, int n, bool write) {
    const Held h = hold(fd);
    if (!h) return -EBADF;
    if (const long rc = check_io(*h, write)) return rc;
    if (n < 0 || n > IOV_MAX) return -EINVAL;
    std::vector<iovec> segments(static_cast<size_t>(n));
    if (!from_user(segments.data(), user, segments.size() * sizeof(iovec))) return -EFAULT;
    bool empty = true;
    for (const iovec &s : segments) {
        if (s.iov_len > SSIZE_MAX) return -EINVAL;
        empty = empty && s.iov_len == 0;
    }
    // Nothing to move never reaches the file.
    return empty ? 0 : h->file->io_vector(fd, segments, write);
}

// ---- poll and select ------------------------------------------------------

long descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur > LONG_MAX) return LONG_MAX;
    return static_cast<long>(r.rlim_cur);
}

// The files of `fds` whose readiness the front alone knows (null for the
// others), or none when there is no such file among them.
std::vector<Held> polled(const std::vector<pollfd> &fds) {
    std::vector<Held> files(fds.size());
    bool any = false;
    for (size_t i = 0; i < fds.size(); ++i) {
        Held h = hold(fds[i].fd);
        if (!h || !h->file->polled_by_front()) continue;
        files[i] = std::move(h);
        any = true;
    }
    if (!any) files.clear();
    return files;
}

// poll over the front's copy of a set, `files` from polled(); `timeout_ms`
// < 0 waits forever. The count, or -errno.
int wait(std::vector<pollfd> &fds, const std::vector<Held> &files, int timeout_ms) {
    const size_t n = fds.size();
    // The others are polled by the C library, ours asked between slices.
    std::vector<pollfd> rest(fds);
    for (size_t i = 0; i < n; ++i)
        if (files[i]) rest[i].fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int count = 0;
        {
            State &st = state();
            auto l = lock(st);
            for (size_t i = 0; i < n; ++i) {
                if (!files[i]) continue;
                const short mask = fds[i].events | POLLERR | POLLHUP | POLLNVAL;
                fds[i].revents = static_cast<short>(files[i]->file->ready(st) & mask);
                if (fds[i].revents) ++count;
            }
        }
        int slice = 2;
        if (count > 0) slice = 0;
        else if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            slice = static_cast<int>(std::max<long long>(0, std::min<long long>(slice, left)));
        }
        if (real_poll(rest.data(), n, slice) < 0) return -errno;
        for (size_t i = 0; i < n; ++i) {
            if (files[i]) continue;
            fds[i].revents = rest[i].revents;
            if (rest[i].revents) ++count;
        }
        if (count > 0 || (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline))
            return count;
    }
}

// A timeout of the caller's as the kernel reads it: 0, or -EFAULT, -EINVAL.
// *ms is the wait in milliseconds, rounded up (-1: none given, forever).
long timeout_of(const timespec *user, int *ms) {
    *ms = -1;
    if (!user) return 0;
    timespec t;
    if (!get(t, user)) return -EFAULT;
    if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1000000000) return -EINVAL;
    const long long most = INT_MAX / 1000;
    *ms = t.tv_sec >= most ? INT_MAX
                           : static_cast<int>(t.tv_sec * 1000 + (t.tv_nsec + 999999) / 1000000);
    return 0;
}

// select's timeval: microseconds beyond a second carry into the seconds.
long timeout_of(const timeval *user, int *ms) {
    if (!user) return timeout_of(static_cast<const timespec *>(nullptr), ms);
    timeval t;
    if (!get(t, user)) return -EFAULT;
    if (t.tv_sec < 0 || t.tv_usec < 0) return -EINVAL;
    const time_t carry = t.tv_usec / 1000000, most = std::numeric_limits<time_t>::max();
    const timespec ts{t.tv_sec > most - carry ? most : t.tv_sec + carry,
                      (t.tv_usec % 1000000) * 1000};
    return timeout_of(&ts, ms);
}

// How each set of select stands as poll events (the kernel's POLLIN_SET,
// POLLOUT_SET and POLLEX_SET).
constexpr short kSelectEvents[3] = {
    POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR,
    POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR,
    POLLPRI,
};

// select(2) and pselect(2) through poll, once the timeout was read (`read`,
// timeout_of's result); `user_timeout` is select's (its time left is
// written back) or null.
bool select_sets(int n, fd_set *r, fd_set *w, fd_set *e, long read, int timeout_ms,
                 timeval *user_timeout, int *result) {
    if (read != 0 || n < 0) {
        *result = static_cast<int>(read != 0 ? read : -EINVAL);
        return true;
    }
    fd_set *const user[3] = {r, w, e};
    // The kernel reads the sets up to its descriptor table, which the
    // descriptor limit bounds.
    n = static_cast<int>(std::min<long>(n, descriptor_limit()));
    const size_t bytes = (static_cast<size_t>(n) + 63) / 64 * 8;
    std::vector<uint8_t> sets[3];
    for (int k = 0; k < 3; ++k) {
        if (!user[k]) continue;
        sets[k].resize(bytes);
        if (!from_user(sets[k].data(), user[k], bytes)) {
            *result = -EFAULT;
            return true;
        }
    }
    const auto in = [&](int k, int fd) {
        return !sets[k].empty() && (sets[k][static_cast<size_t>(fd) / 8] >> (fd % 8) & 1);
    };
    std::vector<pollfd> fds;
    for (int fd = 0; fd < n; ++fd) {
        short events = 0;
        for (int k = 0; k < 3; ++k)
            if (in(k, fd)) events = static_cast<short>(events | kSelectEvents[k]);
        if (events) fds.push_back(pollfd{fd, events, 0});
    }
    const std::vector<Held> files = polled(fds);
    if (files.empty()) return false;
    const auto start = std::chrono::steady_clock::now();
    int rc = wait(fds, files, timeout_ms);
    std::vector<uint8_t> ready[3];
    for (int k = 0; k < 3 && rc >= 0; ++k) ready[k].assign(sets[k].size(), 0);
    int count = 0;
    for (const pollfd &p : fds) {
        if (rc < 0) break;
        if (p.revents & POLLNVAL) rc = -EBADF;
        for (int k = 0; k < 3 && rc >= 0; ++k) {
            if (!in(k, p.fd) || !(p.revents & kSelectEvents[k])) continue;
            ready[k][static_cast<size_t>(p.fd) / 8] |= static_cast<uint8_t>(1 << (p.fd % 8));
            ++count;
        }
    }
    for (int k = 0; k < 3 && rc >= 0; ++k)
        if (user[k] && !to_user(user[k], ready[k].data(), bytes)) rc = -EFAULT;
    if (user_timeout && timeout_ms > 0) {
        // Linux's select tells the time left; a timeout it cannot write
        // back does not fail the call.
        const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start).count();
        const long long left = std::max<long long>(0, timeout_ms * 1000LL - spent);
        put(user_timeout, timeval{static_cast<time_t>(left / 1000000),
                                  static_cast<suseconds_t>(left % 1000000)});
    }
    *result = rc < 0 ? rc : count;
    return true;
}

}  // namespace

File::~File() { real_close(signal_fd_); }

ssize_t File::io(int, void *, size_t, bool) { return -EINVAL; }

int File::map(void *, size_t, int, int, off_t, Mapped &) { return -ENODEV; }

ssize_t File::io_vector(int fd, const std::vector<iovec> &segments, bool write) {
    ssize_t done = 0;
    for (const iovec &s : segments) {
        if (s.iov_len == 0) continue;
        const ssize_t n = io(fd, s.iov_base, s.iov_len, write);
        if (n < 0) return done > 0 ? done : n;
        done += n;
        if (static_cast<size_t>(n) != s.iov_len) break;
    }
    return done;
}

void File::signal() const {
    pollfd p{signal_fd_, POLLIN, 0};
    if (real_poll(&p, 1, 0) == 1) return;  // readable already
    const char byte = 1;
    if (::send(signal_fd_, &byte, 1, MSG_DONTWAIT) < 0) {
        // A full queue: readable anyway.
    }
}

void File::drain() const {
    char byte;
    while (::recv(signal_fd_, &byte, 1, MSG_DONTWAIT) >= 0) {
    }
}

bool File::nonblocking(int fd) {
    const int fl = real_fcntl(fd, F_GETFL, 0);
    return fl >= 0 && (fl & O_NONBLOCK);
}

bool from_user(void *to, const void *from, size_t n) { return copy_self(to, from, n, true); }
bool to_user(void *to, const void *from, size_t n) { return copy_self(to, from, n, false); }

int install(std::shared_ptr<File> file, int fd) {
    Table &t = table();
    auto open = std::make_shared<Open>(std::move(file));
    std::lock_guard<std::mutex> g(t.mu);
    if (Held old = t.exchange(fd, std::move(open))) t.replaced.push_back(std::move(old));
    return fd;
}

std::shared_ptr<File> find(int fd) {
    Table &t = table();
    if (t.empty() || fd < 0) return nullptr;
    std::lock_guard<std::mutex> g(t.mu);
    const Held *h = t.get(fd);
    return h ? (*h)->file : nullptr;
}

bool open_node(const char *user_path, int flags, int *result) {
    // A path the C library cannot take either fails there. Card nodes are
    // named absolutely; relative names are not ours.
    std::string path, name;
    bool beyond = false;
    if (!path_from_user(user_path, path) || path[0] != '/' ||
        !card_entry(path.c_str(), name, beyond))
        return false;
    load_options_once();
    Node node;
    if (!parse_node(name, node)) {
        // Another node of the sound directory (timer, seq, hwdep): absent.
        *result = -ENOENT;
        return true;
    }
    // A device node is no directory.
    if (beyond || (flags & O_DIRECTORY)) {
        *result = exists(node) ? -ENOTDIR : -ENOENT;
        return true;
    }
    *result = node.pcm ? open_pcm(node.card, node.device, node.capture, flags)
                       : open_control(node.card, flags);
    if (*result < 0) return true;
    Table &t = table();
    std::vector<Held> replaced;
    {
        std::lock_guard<std::mutex> g(t.mu);
        if (const Held *h = t.get(*result)) (*h)->access = flags & O_ACCMODE;
        replaced.swap(t.replaced);
    }
    return true;
}

bool owns(int fd) { return find(fd) != nullptr; }

long ioctl(int fd, unsigned long request, void *arg) {
    const Held h = hold(fd);
    return h ? h->file->ioctl(fd, request, arg) : -EBADF;
}

ssize_t read(int fd, void *buf, size_t count) { return io(fd, buf, count, false); }
ssize_t write(int fd, const void *buf, size_t count) {
    return io(fd, const_cast<void *>(buf), count, true);
}
ssize_t readv(int fd, const iovec *iov, int n) { return io_vector(fd, iov, n, false); }
ssize_t writev(int fd, const iovec *iov, int n) { return io_vector(fd, iov, n, true); }

bool close(int fd) {
    Held old;
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.mu);
        old = t.exchange(fd, nullptr);
    }
    if (!old) return false;
    real_close(fd);
    return true;
}

void duplicated(int oldfd, int newfd) {
    if (newfd < 0 || newfd == oldfd) return;
    Held open = hold(oldfd);
    Table &t = table();
    if (t.empty()) return;
    Held old;
    std::lock_guard<std::mutex> g(t.mu);
    old = t.exchange(newfd, std::move(open));
}

int closed_range(unsigned first, unsigned last, const std::function<int()> &close) {
    std::vector<Held> gone;
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    const int rc = close();
    if (rc == 0) gone = t.take(first, last);
    return rc;
}

bool poll(struct pollfd *user, nfds_t n, int timeout_ms, int *result) {
    // More than the kernel takes: the C library's EINVAL.
    if (table().empty() || n > static_cast<unsigned long>(descriptor_limit())) return false;
    std::vector<pollfd> fds(n);
    if (!from_user(fds.data(), user, n * sizeof(pollfd))) {
        *result = -EFAULT;
        return true;
    }
    const std::vector<Held> files = polled(fds);
    if (files.empty()) return false;
    const int rc = wait(fds, files, timeout_ms);
    *result = rc < 0 || to_user(user, fds.data(), n * sizeof(pollfd)) ? rc : -EFAULT;
    return true;
}

bool ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, int *result) {
    if (table().empty()) return false;
    int ms = -1;
    if (const long rc = timeout_of(timeout, &ms)) {
        *result = static_cast<int>(rc);
        return true;
    }
    return poll(fds, n, ms, result);
}

bool select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout, int *result) {
    if (table().empty()) return false;
    int ms = -1;
    const long read = timeout_of(timeout, &ms);
    return select_sets(n, r, w, e, read, ms, timeout, result);
}

bool pselect(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout,
             int *result) {
    if (table().empty()) return false;
    int ms = -1;
    const long read = timeout_of(timeout, &ms);
    return select_sets(n, r, w, e, read, ms, nullptr, result);
}

bool epoll_refused(int fd) {
    const Held h = hold(fd);
    return h && h->file->polled_by_front();
}

int map(int fd, void *addr, size_t length, int prot, int flags, off_t offset, void **out) {
    const Held h = hold(fd);
    if (!h) return -EBADF;
    if (length == 0) return -EINVAL;
    // The kernel's checks of the open's mode: every mapping of a device
    // reads it, and a shared one that writes needs it open for writing.
    int access;
    {
        std::lock_guard<std::mutex> g(table().mu);
        access = h->access;
    }
    if (access == O_WRONLY ||
        ((flags & MAP_TYPE) == MAP_SHARED && (prot & PROT_WRITE) && access == O_RDONLY))
        return -EACCES;
    auto mapping = std::make_shared<Mapping>(Mapping{h, nullptr});
    File::Mapped m;
    if (const int rc = h->file->map(addr, length, prot, flags, offset, m); rc < 0) return rc;
    mapping->keep = std::move(m.keep);
    const auto [start, end] = pages_of(m.addr, length);
    std::vector<std::shared_ptr<Mapping>> replaced;
    try {
        Mappings &all = mappings();
        std::lock_guard<std::mutex> g(all.mu);
        // MAP_FIXED may have put it over another.
        all.remove(start, end, replaced);
        all.add(start, end, mapping);
    } catch (...) {
        real_munmap(m.addr, length);
        throw;
    }
    *out = m.addr;
    return 0;
}

void unmapped(void *addr, size_t length) noexcept {
    if (Mappings::empty()) return;
    Mappings &all = mappings();
    const auto [start, end] = pages_of(addr, length);
    std::vector<std::shared_ptr<Mapping>> gone;
    try {
        std::lock_guard<std::mutex> g(all.mu);
        all.remove(start, end, gone);
    } catch (...) {
        // Out of memory for the list: what was taken out is still let go.
    }
}

// A datagram socket connected to itself: only it may send to it, and it is
// readable while a datagram is queued. The front queues one (signal) and
// takes them back (drain) through its private duplicate with MSG_DONTWAIT,
// so that neither can block, whatever the caller's O_NONBLOCK or what was
// written to the descriptor past the front.
int new_descriptor(int flags, int *signal_fd) {
    const int fd = ::socket(AF_UNIX,
                            SOCK_DGRAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0) |
                                ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0),
                            0);
    if (fd < 0) return -errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof(sa_family_t);  // a name of the kernel's choosing
    auto *sa = reinterpret_cast<sockaddr *>(&addr);
    if (bind(fd, sa, len) == 0 && (len = sizeof addr, getsockname(fd, sa, &len) == 0) &&
        connect(fd, sa, len) == 0 && (*signal_fd = real_fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0)
        return fd;
    const int err = errno;
    real_close(fd);
    return -err;
}

}  // namespace kernel
}  // namespace simcard
