// The C library's calls on card nodes and descriptors answered as the kernel
// answers them, and never taking the program down: poll, ppoll, select and
// epoll over card descriptors and bad memory; read, write, readv and writev
// on the nodes; descriptors closed by close_range and closefrom; a call that
// outlives its descriptor; fork while other threads are inside the card;
// user-memory copies where cross-memory calls are refused; node paths.
// Cases that would crash or hang the card before run in a child process,
// whose end (an exit status, or the signal that killed it, an alarm for a
// hang) the test compares.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "card_nodes.h"
#include "simcard.h"
#include "support/poll.h"
#include "support/racer.h"

namespace {

class KernelCalls : public KernelFront {
protected:
    // Capture of device 0 running: a full buffer is readable at once.
    int readable_capture() {
        const int fd = setup_capture(1, 4096, 1024, 4);
        return fd >= 0 && call(fd, SNDRV_PCM_IOCTL_START) == 0 ? fd : -1;
    }
    // Playback of device 0 prepared: its whole buffer is writable.
    int writable_playback() {
        const int fd = setup_playback(1, 1024);
        return fd >= 0 && call(fd, SNDRV_PCM_IOCTL_PREPARE) == 0 ? fd : -1;
    }
    // A blocking read of `frames` on the virtual clock, its descriptor
    // closed by another thread while it waits (and the number taken by a
    // non-blocking pipe when `reuse`), then the clock moved a period at a
    // time: the read holds its stream until it returns with every frame.
    void read_blocked_while_closed(unsigned frames, bool reuse) {
        simcard_set_virtual_clock();
        const int fd = setup_capture(1, 4096 * 10, 1024, 4);
        ASSERT_GE(fd, 0);
        std::vector<int16_t> buf(frames);
        snd_xferi x{};
        x.buf = buf.data();
        x.frames = buf.size();
        long rc = -1;
        Racer reader([&] { rc = call(fd, SNDRV_PCM_IOCTL_READI_FRAMES, &x); });
        ASSERT_EQ(1, simcard_wait_settled(1, 5000));
        ASSERT_EQ(0, ::close(fd));
        EXPECT_EQ(1u, simcard_open_pcms()) << "the transfer still holds the stream";
        int p[2] = {-1, -1};
        if (reuse) {
            ASSERT_EQ(0, ::pipe2(p, O_NONBLOCK));
        }
        Fd pipe_read(p[0]), pipe_write(p[1]);
        if (reuse) {
            ASSERT_EQ(fd, p[0]);
        }
        for (unsigned moved = 1024; moved < frames; moved += 1024) {
            simcard_advance(1024);
            ASSERT_EQ(1, simcard_wait_settled(1, 5000)) << "after " << moved << " frames the read waits again";
        }
        simcard_advance(1024);
        const bool returned = reader.wait_done();
        if (!returned) simcard_reset();
        ASSERT_TRUE(returned);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(static_cast<snd_pcm_sframes_t>(frames), x.result);
        EXPECT_EQ(0u, simcard_open_pcms());
    }
};

// A call's result as the kernel gives it: the count, or -errno.
long rc_of(long rc) { return rc < 0 ? -errno : rc; }

int subscribe(int ctl) {
    int on = 1;
    return static_cast<int>(call(ctl, SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS, &on));
}

// Writes `value` to "RX_COMP1 Switch" through `ctl`: an event for every
// subscribed control descriptor when the value changes.
long write_switch(int ctl, long value) {
    snd_ctl_elem_value v{};
    v.id = id_named("RX_COMP1 Switch");
    v.value.integer.value[0] = value;
    return call(ctl, SNDRV_CTL_IOCTL_ELEM_WRITE, &v);
}

// Pages of the test's own, writable until protected otherwise.
class Pages {
public:
    explicit Pages(size_t n = 1)
        : n_(n), p_(mmap(nullptr, n * size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0)) {}
    ~Pages() { munmap(p_, n_ * size()); }
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;
    char *at(size_t i) const { return static_cast<char *>(p_) + i * size(); }
    void protect(size_t i, int prot) { mprotect(at(i), size(), prot); }
    static size_t size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

private:
    size_t n_;
    void *p_;
};

// An address the caller does not own (8, or null), out of the compiler's
// sight: it refuses calls that pass one it can tell.
template <class T = void>
T *bad_address(uintptr_t value = 8) {
    volatile uintptr_t v = value;
    return reinterpret_cast<T *>(v);
}

// How a child process ended: "exit N", or "signal NAME" (a crash, or the
// alarm that ends a hang).
std::string ending(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Runs `body` in a child process, which exits with body's result (the checks
// that failed) and is killed by an alarm if it hangs; how it ended.
std::string in_child(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid < 0) return "no child";
    if (pid == 0) {
        alarm(10);
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ending(status);
}

// Checks inside a child process, which cannot report to the test: each
// failure is a line on stderr and counts.
struct Checks {
    int failed = 0;
    void expect(long expected, long got, const char *what) {
        if (expected == got) return;
        std::fprintf(stderr, "%s: expected %ld, got %ld\n", what, expected, got);
        ++failed;
    }
};

// ---- poll, ppoll, select, epoll ------------------------------------------

long descriptor_limit() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    return static_cast<long>(r.rlim_cur);
}

// The card's own poll, as a program run under simcard-run reaches it: a
// call of the test's own meets a sanitizer's interceptor first, which reads
// all of the set it is given.
int card_poll(pollfd *fds, nfds_t n, int timeout_ms) {
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&simcard_reset), &info);
    void *card = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    const auto poll = reinterpret_cast<int (*)(pollfd *, nfds_t, int)>(dlsym(card, "poll"));
    dlclose(card);
    return poll(fds, n, timeout_ms);
}

struct PollCase {
    const char *name;
    // Given a readable card descriptor: the call's result (rc_of).
    long (*call)(int card);
    long expected;
};
void PrintTo(const PollCase &c, std::ostream *os) { *os << c.name; }

const PollCase kPollCases[] = {
    {"NoSet", [](int) { return rc_of(::poll(nullptr, 0, 0)); }, 0},
    {"NullSet", [](int) { return rc_of(::poll(bad_address<pollfd>(0), 1, 0)); }, -EFAULT},
    {"BadSet", [](int) { return rc_of(::poll(bad_address<pollfd>(), 2, 0)); },
     -EFAULT},
    {"ReadOnlySet",
     [](int card) {
         Pages page;
         auto *set = reinterpret_cast<pollfd *>(page.at(0));
         *set = pollfd{card, POLLIN, 0};
         page.protect(0, PROT_READ);
         return rc_of(::poll(set, 1, 0));
     },
     -EFAULT},
    {"MoreThanTheDescriptorLimit",
     [](int card) {
         pollfd p{card, POLLIN, 0};
         return rc_of(card_poll(&p, static_cast<nfds_t>(descriptor_limit()) + 1, 0));
     },
     -EINVAL},
    {"HugeCount",
     [](int card) {
         pollfd p{card, POLLIN, 0};
         return rc_of(card_poll(&p, std::numeric_limits<nfds_t>::max() / 2, 0));
     },
     -EINVAL},
    {"PpollNullSet",
     [](int) {
         const timespec zero{};
         return rc_of(::ppoll(bad_address<pollfd>(0), 1, &zero, nullptr));
     },
     -EFAULT},
    {"PpollBadTimeout",
     [](int card) {
         pollfd p{card, POLLIN, 0};
         return rc_of(::ppoll(&p, 1, bad_address<timespec>(), nullptr));
     },
     -EFAULT},
    {"PpollNanosecondsOutOfRange",
     [](int card) {
         pollfd p{card, POLLIN, 0};
         const timespec t{0, 1000000000};
         return rc_of(::ppoll(&p, 1, &t, nullptr));
     },
     -EINVAL},
    {"PpollNegativeTimeout",
     [](int card) {
         pollfd p{card, POLLIN, 0};
         const timespec t{-1, 0};
         return rc_of(::ppoll(&p, 1, &t, nullptr));
     },
     -EINVAL},
    {"PpollTimeoutBeyondMilliseconds",
     [](int card) {
         pollfd p{card, POLLIN, 0};
         const timespec t{std::numeric_limits<time_t>::max(), 0};
         return rc_of(::ppoll(&p, 1, &t, nullptr));
     },
     1},
    {"SelectNegativeCount",
     [](int) { return rc_of(::select(-1, nullptr, nullptr, nullptr, nullptr)); }, -EINVAL},
    {"SelectBadSet",
     [](int card) {
         timeval zero{};
         return rc_of(::select(card + 1, bad_address<fd_set>(), nullptr, nullptr,
                               &zero));
     },
     -EFAULT},
    {"SelectNegativeTimeout",
     [](int card) {
         fd_set r;
         FD_ZERO(&r);
         FD_SET(card, &r);
         timeval t{0, -1};
         return rc_of(::select(card + 1, &r, nullptr, nullptr, &t));
     },
     -EINVAL},
    {"SelectClosedDescriptorBeside",
     [](int card) {
         int p[2];
         if (pipe(p) != 0) return -1L;
         ::close(p[0]);
         ::close(p[1]);
         fd_set r;
         FD_ZERO(&r);
         FD_SET(card, &r);
         FD_SET(p[1], &r);
         timeval zero{};
         return rc_of(::select(std::max(card, p[1]) + 1, &r, nullptr, nullptr, &zero));
     },
     -EBADF},
};

class PollErrors : public KernelCalls, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollErrors, AnswerAsTheKernel) {
    Fd card(readable_capture());
    ASSERT_GE(card.get(), 0);
    EXPECT_EQ(GetParam().expected, GetParam().call(card.get()));
}

INSTANTIATE_TEST_SUITE_P(Calls, PollErrors, ::testing::ValuesIn(kPollCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KernelCalls, SelectAndPselectSeeTheCardsReadiness) {
    Fd capture(readable_capture());
    Fd playback(writable_playback());
    ASSERT_GE(capture.get(), 0);
    ASSERT_GE(playback.get(), 0);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    Fd in(p[0]), out(p[1]);
    ASSERT_EQ(1, ::write(out.get(), "x", 1));
    const int n = std::max({capture.get(), playback.get(), in.get()}) + 1;
    for (const bool pselect : {false, true}) {
        SCOPED_TRACE(pselect ? "pselect" : "select");
        fd_set r, w;
        FD_ZERO(&r);
        FD_ZERO(&w);
        for (const int fd : {capture.get(), playback.get(), in.get()}) {
            FD_SET(fd, &r);
            FD_SET(fd, &w);
        }
        FD_CLR(in.get(), &w);
        timeval tv{};
        const timespec ts{};
        const int rc = pselect ? ::pselect(n, &r, &w, nullptr, &ts, nullptr)
                               : ::select(n, &r, &w, nullptr, &tv);
        EXPECT_EQ(3, rc);
        EXPECT_TRUE(FD_ISSET(capture.get(), &r));
        EXPECT_FALSE(FD_ISSET(capture.get(), &w));
        EXPECT_FALSE(FD_ISSET(playback.get(), &r));
        EXPECT_TRUE(FD_ISSET(playback.get(), &w));
        EXPECT_TRUE(FD_ISSET(in.get(), &r));
    }
}

TEST_F(KernelCalls, EpollRefusesAPcmNodeAndWatchesAControlNode) {
    Fd ep(epoll_create1(EPOLL_CLOEXEC));
    Fd capture(readable_capture());
    ASSERT_GE(capture.get(), 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The front alone knows a stream's readiness: the kernel's answer for a
    // file that cannot be polled.
    EXPECT_EQ(-1, epoll_ctl(ep.get(), EPOLL_CTL_ADD, capture.get(), &ev));
    EXPECT_EQ(EPERM, errno);

    Fd watcher(kControl, O_RDWR | O_NONBLOCK);
    Fd writer(kControl, O_RDWR);
    ASSERT_EQ(0, subscribe(watcher.get()));
    ASSERT_EQ(0, epoll_ctl(ep.get(), EPOLL_CTL_ADD, watcher.get(), &ev));
    epoll_event got{};
    EXPECT_EQ(0, epoll_wait(ep.get(), &got, 1, 0));
    ASSERT_EQ(0, write_switch(writer.get(), 1));
    ASSERT_EQ(1, epoll_wait(ep.get(), &got, 1, 5000));
    EXPECT_TRUE(got.events & EPOLLIN);
    snd_ctl_event e{};
    ASSERT_EQ(static_cast<ssize_t>(sizeof e), ::read(watcher.get(), &e, sizeof e));
    EXPECT_EQ(0, epoll_wait(ep.get(), &got, 1, 0)) << "drained";
}

// ---- read, write, readv, writev ------------------------------------------

enum class Stage { Opened, Configured, Subscribed };
enum class Op { Read, Write, ReadV, WriteV };

struct IoCase {
    const char *name;
    const char *node;
    int flags;
    Stage stage;
    Op op;
    size_t bytes;  // in `segments` equal parts for readv and writev
    int segments;
    long expected;
};
void PrintTo(const IoCase &c, std::ostream *os) { *os << c.name; }

constexpr int kNb = O_NONBLOCK;

const IoCase kIoCases[] = {
    // The control node reads events and has no write.
    {"ControlWrite", kControl, O_RDWR, Stage::Opened, Op::Write, 8, 1, -EINVAL},
    {"ControlWriteOpenedForReading", kControl, O_RDONLY, Stage::Opened, Op::Write, 8, 1, -EBADF},
    {"ControlWritev", kControl, O_RDWR, Stage::Opened, Op::WriteV, 8, 1, -EINVAL},
    {"ControlReadUnsubscribed", kControl, O_RDWR | kNb, Stage::Opened, Op::Read, 64, 1, -EBADFD},
    {"ControlReadvUnsubscribed", kControl, O_RDWR | kNb, Stage::Opened, Op::ReadV, 64, 2,
     -EBADFD},
    {"ControlReadOpenedForWriting", kControl, O_WRONLY | kNb, Stage::Subscribed, Op::Read, 64, 1,
     -EBADF},
    {"ControlReadvNoEvent", kControl, O_RDWR | kNb, Stage::Subscribed, Op::ReadV,
     2 * sizeof(snd_ctl_event), 2, -EAGAIN},
    {"ControlReadvShortSegments", kControl, O_RDWR | kNb, Stage::Subscribed, Op::ReadV, 64, 2,
     -EINVAL},
    {"ControlReadvNoSegments", kControl, O_RDWR | kNb, Stage::Subscribed, Op::ReadV, 0, 0, 0},
    {"ControlReadvTooManySegments", kControl, O_RDWR | kNb, Stage::Subscribed, Op::ReadV, 0, 1025,
     -EINVAL},
    // A PCM node reads (capture) or writes (playback) whole frames.
    {"PlaybackWriteBeforeParams", kPlayback, O_RDWR | kNb, Stage::Opened, Op::Write, 4, 1,
     -EBADFD},
    {"PlaybackWriteNotWholeFrames", kPlayback, O_RDWR | kNb, Stage::Configured, Op::Write, 6, 1,
     -EINVAL},
    {"PlaybackWrite", kPlayback, O_RDWR | kNb, Stage::Configured, Op::Write, 4096, 1, 4096},
    {"PlaybackRead", kPlayback, O_RDWR | kNb, Stage::Configured, Op::Read, 4096, 1, -EINVAL},
    {"PlaybackWriteOpenedForReading", kPlayback, O_RDONLY | kNb, Stage::Configured, Op::Write, 4096,
     1, -EBADF},
    {"CaptureWrite", kCapture, O_RDWR | kNb, Stage::Configured, Op::Write, 2048, 1, -EINVAL},
    {"CaptureRead", kCapture, O_RDWR | kNb, Stage::Configured, Op::Read, 2048, 1, 2048},
    // readv and writev are the kernel's non-interleaved transfers, which an
    // interleaved stream refuses.
    {"CaptureReadvBeforeParams", kCapture, O_RDWR | kNb, Stage::Opened, Op::ReadV, 2048, 1,
     -EBADFD},
    {"CaptureReadv", kCapture, O_RDWR | kNb, Stage::Configured, Op::ReadV, 2048, 1, -EINVAL},
    {"PlaybackWritevNothing", kPlayback, O_RDWR | kNb, Stage::Configured, Op::WriteV, 0, 1, 0},
};

class NodeIo : public KernelCalls, public ::testing::WithParamInterface<IoCase> {
protected:
    // The node of the case opened and brought to its stage.
    int open_staged(const IoCase &c) {
        Fd fd(c.node, c.flags);
        if (fd.get() < 0 || c.stage == Stage::Opened) return fd.release();
        if (c.stage == Stage::Subscribed) return subscribe(fd.get()) == 0 ? fd.release() : -1;
        snd_pcm_hw_params p = open_params(c.node == kCapture ? 1 : 2, 48000, 256, 4);
        const bool ready = call(fd.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p) == 0 &&
                           call(fd.get(), SNDRV_PCM_IOCTL_PREPARE) == 0;
        return ready ? fd.release() : -1;
    }
};

TEST_P(NodeIo, AnswersAsTheKernel) {
    const IoCase &c = GetParam();
    Fd fd(open_staged(c));
    ASSERT_GE(fd.get(), 0);
    std::vector<uint8_t> data(c.bytes + 1, 0x5a);
    std::vector<iovec> segments(static_cast<size_t>(c.segments));
    for (size_t i = 0; i < segments.size(); ++i) {
        const size_t part = c.bytes / segments.size();
        segments[i] = iovec{data.data() + i * part, part};
    }
    const int n = c.segments;
    long rc = 0;
    switch (c.op) {
        case Op::Read: rc = rc_of(::read(fd.get(), data.data(), c.bytes)); break;
        case Op::Write: rc = rc_of(::write(fd.get(), data.data(), c.bytes)); break;
        case Op::ReadV: rc = rc_of(::readv(fd.get(), segments.data(), n)); break;
        case Op::WriteV: rc = rc_of(::writev(fd.get(), segments.data(), n)); break;
    }
    EXPECT_EQ(c.expected, rc);
    if (c.node != kControl && c.stage == Stage::Configured) {
        EXPECT_EQ(0, call(fd.get(), SNDRV_PCM_IOCTL_DROP));
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, NodeIo, ::testing::ValuesIn(kIoCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KernelCalls, ReadAndWriteMoveFramesAsTheTransferIoctlsDo) {
    Fd playback(writable_playback());
    ASSERT_GE(playback.get(), 0);
    std::vector<int16_t> samples(2 * 3000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 37);
    const auto bytes = static_cast<ssize_t>(samples.size() * sizeof samples[0]);
    ASSERT_EQ(bytes, ::write(playback.get(), samples.data(), static_cast<size_t>(bytes)));
    std::vector<int16_t> got(samples.size());
    ASSERT_EQ(static_cast<size_t>(bytes), simcard_stream_data(0, 0, got.data(), got.size() * 2));
    EXPECT_EQ(samples, got);
    EXPECT_EQ(-EFAULT, rc_of(::write(playback.get(), bad_address(), 4096)));

    ASSERT_EQ(0, simcard_source_tone(0, 0, 1000.0, 0.5));
    Fd capture(setup_capture(1, 48000, 480, 4));
    ASSERT_GE(capture.get(), 0);
    std::vector<int16_t> buf(48000);
    ASSERT_EQ(static_cast<ssize_t>(buf.size() * 2), ::read(capture.get(), buf.data(), buf.size() * 2));
    int crossings = 0;
    for (size_t i = 1; i < buf.size(); ++i) crossings += buf[i - 1] < 0 && buf[i] >= 0;
    EXPECT_NEAR(1000, crossings, 2);
    EXPECT_EQ(-EFAULT, rc_of(::readv(capture.get(), bad_address<iovec>(), 1)));
}

TEST_F(KernelCalls, ReadvOfAControlNodeTakesAnEventASegment) {
    Fd watcher(kControl, O_RDWR | O_NONBLOCK);
    Fd writer(kControl, O_RDWR);
    ASSERT_EQ(0, subscribe(watcher.get()));
    ASSERT_EQ(0, write_switch(writer.get(), 1));
    snd_ctl_elem_value v{};
    v.id = id_named("HPHL Volume");
    v.value.integer.value[0] = 3;
    ASSERT_EQ(0, call(writer.get(), SNDRV_CTL_IOCTL_ELEM_WRITE, &v));
    snd_ctl_event events[3] = {};
    iovec segments[3] = {{&events[0], sizeof events[0]},
                         {&events[1], sizeof events[1]},
                         {&events[2], sizeof events[2]}};
    // The third segment finds no event: the two read are the result.
    EXPECT_EQ(static_cast<ssize_t>(2 * sizeof(snd_ctl_event)), ::readv(watcher.get(), segments, 3));
    EXPECT_STREQ("RX_COMP1 Switch", reinterpret_cast<char *>(events[0].data.elem.id.name));
    EXPECT_STREQ("HPHL Volume", reinterpret_cast<char *>(events[1].data.elem.id.name));
}

// What reaches a control descriptor past the card (a raw system call, as a
// stdio stream's own writes do) cannot block the card's events.
TEST_F(KernelCalls, NothingWrittenPastTheCardBlocksItsEvents) {
    EXPECT_EQ("exit 0", in_child([] {
        Checks c;
        Fd watcher(kControl, O_RDWR);
        Fd writer(kControl, O_RDWR);
        c.expect(0, subscribe(watcher.get()), "subscribe");
        const uint64_t almost_full = 0xfffffffffffffffe;
        syscall(SYS_write, watcher.get(), &almost_full, sizeof almost_full);
        c.expect(0, write_switch(writer.get(), 1), "a value event");
        snd_ctl_event e{};
        c.expect(sizeof e, rc_of(::read(watcher.get(), &e, sizeof e)), "its read");
        c.expect(0, std::strcmp("RX_COMP1 Switch", reinterpret_cast<char *>(e.data.elem.id.name)),
                 "the event's control");
        return c.failed;
    }));
}

// ---- calls that outlive their descriptor ---------------------------------

// Whether thread `tid` of this process sleeps in a futex wait (a condition
// variable's, inside the card).
bool waits_in_futex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return in >> nr && nr == SYS_futex;
}

using KernelCallsThreads = KernelCalls;

TEST_F(KernelCallsThreads, AnEventReadOutlivesItsDescriptorClosedByAnotherThread) {
    Fd writer(kControl, O_RDWR);
    const int fd = ::open(kControl, O_RDWR);
    ASSERT_EQ(0, subscribe(fd));
    std::atomic<pid_t> tid{0};
    ssize_t got = 0;
    snd_ctl_event e{};
    Racer reader([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        got = ::read(fd, &e, sizeof e);
    });
    ASSERT_TRUE(poll_until([&] { return tid != 0 && waits_in_futex(tid); }, 5000));
    ASSERT_EQ(0, ::close(fd));
    // The read holds the open file, as the kernel's read holds a reference
    // to its file: it is released when the read returns.
    EXPECT_EQ(2u, simcard_open_mixers());
    ASSERT_EQ(0, write_switch(writer.get(), 1));
    const bool returned = reader.wait_done();
    if (!returned) simcard_reset();  // ends the read (ENODEV), so that the test ends
    ASSERT_TRUE(returned);
    EXPECT_EQ(static_cast<ssize_t>(sizeof e), got);
    EXPECT_STREQ("RX_COMP1 Switch", reinterpret_cast<char *>(e.data.elem.id.name));
    EXPECT_EQ(1u, simcard_open_mixers());
}

TEST_F(KernelCallsThreads, ATransferOutlivesItsDescriptorClosedByAnotherThread) {
    read_blocked_while_closed(1024, false);
}

// A non-blocking file takes the closed descriptor's number while the read
// waits: the transfer is its stream's file's, and that file blocks.
TEST_F(KernelCallsThreads, ABlockingTransferStaysBlockingWhenItsNumberIsReused) {
    read_blocked_while_closed(2048, true);
}

// ---- close_range, closefrom ----------------------------------------------

struct RangeCase {
    const char *name;
    void (*close)(int fd);
    bool closes;
};
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

const RangeCase kRangeCases[] = {
    {"CloseRange", [](int fd) { close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0); },
     true},
    {"CloseRangeToTheEnd", [](int fd) { close_range(static_cast<unsigned>(fd), ~0u, 0); }, true},
    {"Closefrom", [](int fd) { closefrom(fd); }, true},
    {"CloseRangeMarkingCloseOnExec",
     [](int fd) {
         close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), CLOSE_RANGE_CLOEXEC);
     },
     false},
};

class ClosedRange : public KernelCalls, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(ClosedRange, ForgetsTheDescriptorsItCloses) {
    // A descriptor above every other one of the test, which the calls may
    // close with everything after it.
    const int high = static_cast<int>(std::min(900L, descriptor_limit() - 8));
    int fd;
    {
        Fd pcm(kPlayback, O_RDWR);
        ASSERT_GE(pcm.get(), 0);
        fd = ::fcntl(pcm.get(), F_DUPFD, high);
    }
    ASSERT_GE(fd, high);
    GetParam().close(fd);
    if (!GetParam().closes) {
        int v = 0;
        EXPECT_EQ(0, call(fd, SNDRV_PCM_IOCTL_PVERSION, &v));
        EXPECT_EQ(FD_CLOEXEC, ::fcntl(fd, F_GETFD));
        EXPECT_EQ(0, ::close(fd));
        return;
    }
    EXPECT_EQ(0u, simcard_open_pcms()) << "the stream was released";
    // A file that gets the number (past the front, as any open could) is
    // that file.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    Fd in(p[0]), out(p[1]);
    ASSERT_EQ(fd, syscall(SYS_dup3, in.get(), fd, 0));
    Fd reused(fd);
    ASSERT_EQ(3, ::write(out.get(), "abc", 3));
    char buf[4] = {};
    EXPECT_EQ(3, ::read(reused.get(), buf, 3));
    EXPECT_STREQ("abc", buf);
}

INSTANTIATE_TEST_SUITE_P(Calls, ClosedRange, ::testing::ValuesIn(kRangeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- fork ----------------------------------------------------------------

// A child forked while other threads wait, read and write inside the card
// finds the card's locks and conditions usable: the threads do not exist in
// it.
TEST_F(KernelCallsThreads, AChildForkedWhileThreadsAreInsideTheCardUsesIt) {
    Fd held(kPlayback, O_RDWR);
    Fd watcher(kControl, O_RDWR);
    Fd writer(kControl, O_RDWR);
    ASSERT_EQ(0, subscribe(watcher.get()));
    std::atomic<bool> stop{false}, reader_done{false};
    // Waits inside the card until `held` is closed.
    std::thread opener([] { Fd again(kPlayback, O_RDWR); });
    std::thread reader([&] {
        snd_ctl_event e[8];
        while (!stop) ::read(watcher.get(), e, sizeof e);
        reader_done = true;
    });
    std::thread toggler([&] {
        Fd own(kControl, O_RDWR);
        for (long i = 0; !stop; ++i) write_switch(own.get(), i & 1);
    });
    for (int i = 0; i < 20; ++i) {
        const std::string end = in_child([&] {
            Checks c;
            c.expect(0, rc_of(::close(watcher.get())), "close of an inherited control descriptor");
            c.expect(0, write_switch(writer.get(), 1), "a write through another");
            c.expect(0, rc_of(::close(held.get())), "close of the held playback node");
            Fd again(kPlayback, O_RDWR | O_NONBLOCK);
            c.expect(1, again.get() >= 0, "open of the node closed");
            return c.failed;
        });
        EXPECT_EQ("exit 0", end) << "child " << i;
        if (end != "exit 0") break;
    }
    stop = true;
    toggler.join();
    for (long i = 0; !reader_done; ++i) write_switch(writer.get(), i & 1);
    reader.join();
    ::close(held.release());
    opener.join();
}

// ---- user memory without cross-memory calls ------------------------------

// process_vm_readv and process_vm_writev refused, as a seccomp sandbox may.
bool refuse_cross_memory_calls() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_writev, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(KernelCalls, WithoutCrossMemoryCallsABadAddressIsStillAFault) {
    EXPECT_EQ("exit 0", in_child([] {
        Checks c;
        c.expect(1, refuse_cross_memory_calls(), "the seccomp filter");
        char a = 1, b = 0;
        iovec local{&b, 1}, remote{&a, 1};
        c.expect(-EPERM, rc_of(process_vm_readv(getpid(), &local, 1, &remote, 1, 0)),
                 "process_vm_readv");
        Fd ctl(kControl, O_RDWR);
        snd_ctl_card_info info{};
        c.expect(0, call(ctl.get(), SNDRV_CTL_IOCTL_CARD_INFO, &info), "card info");
        c.expect(0, std::strcmp(SIMCARD_CARD_NAME, reinterpret_cast<char *>(info.name)),
                 "its name");
        c.expect(-EFAULT, call(ctl.get(), SNDRV_CTL_IOCTL_CARD_INFO, bad_address()),
                 "card info to a bad address");
        c.expect(-EFAULT, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_READ, bad_address()),
                 "an element read from a bad address");
        Pages page;
        page.protect(0, PROT_READ);
        c.expect(-EFAULT, call(ctl.get(), SNDRV_CTL_IOCTL_CARD_INFO, page.at(0)),
                 "card info to a read-only page");
        // A buffer of 256 KiB, more than a pipe holds at once.
        Fd pcm(kPlayback, O_RDWR);
        snd_pcm_hw_params p = open_params(2, 48000, 8192, 8);
        c.expect(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p), "hw params");
        c.expect(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE), "prepare");
        std::vector<int16_t> samples(2 * 48000);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7);
        c.expect(0, write_frames(pcm.get(), samples, 2), "a second of playback");
        std::vector<int16_t> got(samples.size());
        simcard_stream_data(0, 0, got.data(), got.size() * 2);
        c.expect(1, got == samples, "the card got it exactly");
        return c.failed;
    }));
}

// ---- node paths ----------------------------------------------------------

struct PathCase {
    const char *path;
    int flags;
    int error;  // 0: opens
    bool pcm;
};
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.path; }

const PathCase kPathCases[] = {
    {"/dev/snd//pcmC0D0p", O_RDWR, 0, true},
    {"/dev/snd/./controlC0", O_RDWR, 0, false},
    {"//dev//snd/controlC0", O_RDWR, 0, false},
    {"/dev/snd/../snd/pcmC0D0c", O_RDWR, 0, true},
    {"/dev/./snd/controlC0", O_RDWR, 0, false},
    {"/dev/snd/controlC00", O_RDWR, ENOENT, false},
    {"/dev/snd/controlC+0", O_RDWR, ENOENT, false},
    {"/dev/snd/pcmC00D0p", O_RDWR, ENOENT, true},
    {"/dev/snd/pcmC0D00p", O_RDWR, ENOENT, true},
    {"/dev/snd/controlC0/", O_RDWR, ENOTDIR, false},
    {"/dev/snd/controlC0/.", O_RDWR, ENOTDIR, false},
    {"/dev/snd/pcmC0D0p/../pcmC0D0p", O_RDWR, ENOTDIR, true},
    {"/dev/snd/controlC0", O_RDWR | O_DIRECTORY, ENOTDIR, false},
    {"/dev/snd/pcmC0D0p", O_RDONLY | O_DIRECTORY, ENOTDIR, true},
    {"/dev/snd/controlC1", O_RDWR | O_DIRECTORY, ENOENT, false},
    {"/dev/snd/pcmC0D5p/", O_RDWR, ENOENT, true},
};

class NodePaths : public KernelCalls, public ::testing::WithParamInterface<PathCase> {};

TEST_P(NodePaths, ResolveAsTheKernelResolvesThem) {
    const PathCase &c = GetParam();
    Fd fd(::open(c.path, c.flags));
    if (c.error != 0) {
        EXPECT_EQ(-1, fd.get());
        EXPECT_EQ(c.error, errno);
        return;
    }
    ASSERT_GE(fd.get(), 0);
    int v = 0;
    EXPECT_EQ(0, call(fd.get(), c.pcm ? SNDRV_PCM_IOCTL_PVERSION : SNDRV_CTL_IOCTL_PVERSION, &v));
}

INSTANTIATE_TEST_SUITE_P(Paths, NodePaths, ::testing::ValuesIn(kPathCases),
                         [](const auto &info) {
                             std::string n = std::to_string(info.index) + "_";
                             for (const char *p = info.param.path; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             if (info.param.flags & O_DIRECTORY) n += "_directory";
                             return n;
                         });

// The path is the caller's memory too: read as the kernel reads it, to its
// end and no further.
TEST_F(KernelCalls, APathInBadMemoryIsAFault) {
    EXPECT_EQ(-1, ::open(bad_address<char>(), O_RDWR));
    EXPECT_EQ(EFAULT, errno);
    Pages pages(2);
    pages.protect(1, PROT_NONE);
    char *const end = pages.at(1);
    const std::string node = kControl;
    std::memcpy(end - node.size() - 1, node.c_str(), node.size() + 1);
    Fd fd(::open(end - node.size() - 1, O_RDWR));
    EXPECT_GE(fd.get(), 0) << "a path that ends where the memory does";
    std::memcpy(end - node.size(), node.data(), node.size());
    EXPECT_EQ(-1, ::open(end - node.size(), O_RDWR));
    EXPECT_EQ(EFAULT, errno) << "a path that runs past it";
}

}  // namespace
