// hostile_ioctls: calls the card's control and PCM nodes as a hostile
// program would (bad addresses, read-only and unmapped memory, sizes past
// the end of the memory given, unknown requests, every call in every state
// a PCM node can be brought to) and checks that each answer is the one the
// kernel gives. Run under simcard-run --speed 0 (instant, the default card);
// prints one line per answer that differs and a count of the checks, and
// exits 0 when none differs. An alarm bounds the run: a call that hangs
// ends it by signal.
#include <fcntl.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/node_calls.h"

namespace {

constexpr const char *kControl = "/dev/snd/controlC0";
constexpr const char *kPlayback = "/dev/snd/pcmC0D0p";
constexpr const char *kCapture = "/dev/snd/pcmC0D0c";

// Stereo 16-bit, periods of 256 frames, 4 of them: a buffer of one page.
constexpr unsigned kChannels = 2;
constexpr unsigned kPeriod = 256;
constexpr unsigned kPeriods = 4;
constexpr size_t kFrameBytes = 2 * kChannels;

int failures = 0;
int checked = 0;

void expect(const std::string &what, long got, long want) {
    ++checked;
    if (got == want) return;
    ++failures;
    std::printf("DIFFERS %s: %ld (%s), the kernel gives %ld (%s)\n", what.c_str(), got,
                std::strerror(static_cast<int>(-got)), want, std::strerror(static_cast<int>(-want)));
}

// Four pages: two writable (arguments; transfer data), one read-only, one
// not accessible. Arguments are laid out afresh for each call; what runs
// past the data page meets memory the card may read but not write.
struct Memory {
    uint8_t *base = nullptr;
    size_t page = 0;
    bool map() {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        base = static_cast<uint8_t *>(m);
        return mprotect(base + 2 * page, page, PROT_READ) == 0 &&
               mprotect(base + 3 * page, page, PROT_NONE) == 0;
    }
    uint8_t *arg() {
        std::memset(base, 0, page);
        return base;
    }
    uint8_t *data() { return base + page; }
    uint8_t *read_only() { return base + 2 * page; }
    uint8_t *unmapped() { return base + 3 * page; }
};

Memory mem;

// Addresses no call may touch.
struct BadAddress {
    const char *name;
    void *(*where)();
};
const BadAddress kBadAddresses[] = {
    {"null", [] { return static_cast<void *>(nullptr); }},
    {"low", [] { return reinterpret_cast<void *>(uintptr_t{8}); }},
    {"kernel", [] { return reinterpret_cast<void *>(uintptr_t{0xffff800000000000u}); }},
    {"unmapped", [] { return static_cast<void *>(mem.unmapped()); }},
};

// ---- PCM nodes ------------------------------------------------------------

enum PcmState { kOpen, kSetup, kPrepared, kRunning, kPaused, kXrun, kStateCount };
const char *const kStateNames[] = {"OPEN", "SETUP", "PREPARED", "RUNNING", "PAUSED", "XRUN"};
const int kStateValues[] = {SNDRV_PCM_STATE_OPEN,    SNDRV_PCM_STATE_SETUP,
                            SNDRV_PCM_STATE_PREPARED, SNDRV_PCM_STATE_RUNNING,
                            SNDRV_PCM_STATE_PAUSED,   SNDRV_PCM_STATE_XRUN};
// Not asked in that state: the kernel's answer would wait on real time
// that the instant card does not have.
constexpr long kSkip = 1;

int pcm_state(int fd) {
    snd_pcm_status s{};
    return call(fd, SNDRV_PCM_IOCTL_STATUS, &s) == 0 ? static_cast<int>(s.state) : -1;
}

// A node of `path` brought to `state` (blocking, as tinyalsa uses it), or -1.
int open_in(const char *path, bool capture, PcmState state) {
    const int fd = ::open(path, O_RDWR);
    if (fd < 0) return -1;
    snd_pcm_hw_params p = open_params(kChannels, 48000, kPeriod, kPeriods);
    std::vector<uint8_t> period(kPeriod * kFrameBytes);
    snd_xferi x{};
    x.buf = period.data();
    x.frames = kPeriod;
    bool ok = true;
    if (state >= kSetup) ok = call(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &p) == 0;
    if (ok && state >= kPrepared) ok = call(fd, SNDRV_PCM_IOCTL_PREPARE) == 0;
    if (ok && state >= kRunning) {
        ok = call(fd, capture ? SNDRV_PCM_IOCTL_START : SNDRV_PCM_IOCTL_WRITEI_FRAMES,
                  capture ? nullptr : &x) == 0;
    }
    if (ok && state == kPaused) ok = call(fd, SNDRV_PCM_IOCTL_PAUSE, reinterpret_cast<void *>(1)) == 0;
    if (ok && state == kXrun) ok = call(fd, SNDRV_PCM_IOCTL_XRUN) == 0;
    if (ok && pcm_state(fd) == kStateValues[state]) return fd;
    ::close(fd);
    return -1;
}

enum class Arg {
    None,        // no argument
    Bad,         // each of kBadAddresses
    ReadOnly,    // a zeroed read-only page
    Zeroed,      // a zeroed writable page
    Value0,      // the value 0, 1, -1 itself
    Value1,
    FdMinus1,
    TooBig,      // an int of 99
    HwSync,      // snd_pcm_sync_ptr asking the hardware sync
    Frames0,     // a frame count of 0, 1
    Frames1,
    SwHuge,      // software parameters at their largest
    XferBad,     // snd_xferi of 1 frame from or to an unmapped page
    XferHuge,    // snd_xferi of 2^40 frames from the data page on
    ReadBad,     // read() of one frame into an unmapped page
    ReadPart,    // read() of part of a frame
};

void *argument(Arg a, void *bad) {
    uint8_t *arg = mem.arg();
    switch (a) {
        case Arg::None: return nullptr;
        case Arg::Bad: return bad;
        case Arg::ReadOnly: return mem.read_only();
        case Arg::Zeroed: return arg;
        case Arg::Value0: return reinterpret_cast<void *>(0);
        case Arg::Value1: return reinterpret_cast<void *>(1);
        case Arg::FdMinus1: return reinterpret_cast<void *>(intptr_t{-1});
        case Arg::TooBig: *reinterpret_cast<int *>(arg) = 99; return arg;
        case Arg::HwSync:
            reinterpret_cast<snd_pcm_sync_ptr *>(arg)->flags =
                SNDRV_PCM_SYNC_PTR_HWSYNC | SNDRV_PCM_SYNC_PTR_APPL | SNDRV_PCM_SYNC_PTR_AVAIL_MIN;
            return arg;
        case Arg::Frames0: return arg;
        case Arg::Frames1: *reinterpret_cast<snd_pcm_uframes_t *>(arg) = 1; return arg;
        case Arg::SwHuge: {
            auto *s = reinterpret_cast<snd_pcm_sw_params *>(arg);
            s->avail_min = s->start_threshold = s->stop_threshold = ~0ul;
            s->proto = SNDRV_PCM_VERSION;
            return arg;
        }
        case Arg::XferBad:
        case Arg::XferHuge: {
            auto *x = reinterpret_cast<snd_xferi *>(arg);
            x->buf = a == Arg::XferBad ? mem.unmapped() : mem.data();
            x->frames = a == Arg::XferBad ? 1 : snd_pcm_uframes_t{1} << 40;
            return arg;
        }
        case Arg::ReadBad: return mem.unmapped();
        case Arg::ReadPart: return mem.data();
    }
    return nullptr;
}

enum class Dir { Both, Playback, Capture };
constexpr unsigned long kRead = 0;  // read() of the node, not an ioctl

struct PcmCall {
    const char *name;
    Dir dir;
    unsigned long request;
    Arg arg;
    long want[kStateCount];  // OPEN SETUP PREPARED RUNNING PAUSED XRUN
};

constexpr long F = -EFAULT, B = -EBADFD, P = -EPIPE, I = -EINVAL, S = kSkip;

// The kernel's answers (sound/core/pcm_native.c, pcm_lib.c): a request's
// argument is copied in before the state is checked, except for the
// transfers and the hardware sync's users, whose state comes first.
const PcmCall kPcmCalls[] = {
    {"PVERSION", Dir::Both, SNDRV_PCM_IOCTL_PVERSION, Arg::Bad, {F, F, F, F, F, F}},
    {"PVERSION", Dir::Both, SNDRV_PCM_IOCTL_PVERSION, Arg::ReadOnly, {F, F, F, F, F, F}},
    {"INFO", Dir::Both, SNDRV_PCM_IOCTL_INFO, Arg::Bad, {F, F, F, F, F, F}},
    {"INFO", Dir::Both, SNDRV_PCM_IOCTL_INFO, Arg::ReadOnly, {F, F, F, F, F, F}},
    {"TSTAMP", Dir::Both, SNDRV_PCM_IOCTL_TSTAMP, Arg::Bad, {0, 0, 0, 0, 0, 0}},
    {"TTSTAMP", Dir::Both, SNDRV_PCM_IOCTL_TTSTAMP, Arg::Bad, {F, F, F, F, F, F}},
    {"TTSTAMP", Dir::Both, SNDRV_PCM_IOCTL_TTSTAMP, Arg::TooBig, {I, I, I, I, I, I}},
    {"USER_PVERSION", Dir::Both, SNDRV_PCM_IOCTL_USER_PVERSION, Arg::Bad, {F, F, F, F, F, F}},
    {"HW_REFINE", Dir::Both, SNDRV_PCM_IOCTL_HW_REFINE, Arg::Bad, {F, F, F, F, F, F}},
    {"HW_REFINE", Dir::Both, SNDRV_PCM_IOCTL_HW_REFINE, Arg::Zeroed, {I, I, I, I, I, I}},
    {"HW_PARAMS", Dir::Both, SNDRV_PCM_IOCTL_HW_PARAMS, Arg::Bad, {F, F, F, F, F, F}},
    {"HW_PARAMS", Dir::Both, SNDRV_PCM_IOCTL_HW_PARAMS, Arg::Zeroed, {I, I, I, B, B, B}},
    {"HW_FREE", Dir::Both, SNDRV_PCM_IOCTL_HW_FREE, Arg::None, {B, 0, 0, B, B, B}},
    {"SW_PARAMS", Dir::Both, SNDRV_PCM_IOCTL_SW_PARAMS, Arg::Bad, {F, F, F, F, F, F}},
    {"SW_PARAMS", Dir::Both, SNDRV_PCM_IOCTL_SW_PARAMS, Arg::Zeroed, {B, I, I, I, I, I}},
    // Written back whatever the answer.
    {"SW_PARAMS", Dir::Both, SNDRV_PCM_IOCTL_SW_PARAMS, Arg::ReadOnly, {F, F, F, F, F, F}},
    {"SW_PARAMS", Dir::Both, SNDRV_PCM_IOCTL_SW_PARAMS, Arg::SwHuge, {B, 0, 0, 0, 0, 0}},
    {"STATUS", Dir::Both, SNDRV_PCM_IOCTL_STATUS, Arg::Bad, {F, F, F, F, F, F}},
    {"STATUS", Dir::Both, SNDRV_PCM_IOCTL_STATUS, Arg::ReadOnly, {F, F, F, F, F, F}},
    {"STATUS_EXT", Dir::Both, SNDRV_PCM_IOCTL_STATUS_EXT, Arg::Bad, {F, F, F, F, F, F}},
    {"DELAY", Dir::Both, SNDRV_PCM_IOCTL_DELAY, Arg::Bad, {B, B, F, F, F, P}},
    {"HWSYNC", Dir::Both, SNDRV_PCM_IOCTL_HWSYNC, Arg::None, {B, B, 0, 0, 0, P}},
    {"SYNC_PTR", Dir::Both, SNDRV_PCM_IOCTL_SYNC_PTR, Arg::Bad, {F, F, F, F, F, F}},
    {"SYNC_PTR", Dir::Both, SNDRV_PCM_IOCTL_SYNC_PTR, Arg::ReadOnly, {F, F, F, F, F, F}},
    {"SYNC_PTR", Dir::Both, SNDRV_PCM_IOCTL_SYNC_PTR, Arg::HwSync, {B, B, 0, 0, 0, P}},
    {"PREPARE", Dir::Both, SNDRV_PCM_IOCTL_PREPARE, Arg::None, {B, 0, 0, -EBUSY, 0, 0}},
    {"RESET", Dir::Both, SNDRV_PCM_IOCTL_RESET, Arg::None, {B, B, 0, 0, 0, B}},
    {"START", Dir::Playback, SNDRV_PCM_IOCTL_START, Arg::None, {B, B, P, B, B, B}},
    {"START", Dir::Capture, SNDRV_PCM_IOCTL_START, Arg::None, {B, B, 0, B, B, B}},
    {"DROP", Dir::Both, SNDRV_PCM_IOCTL_DROP, Arg::None, {B, 0, 0, 0, 0, 0}},
    {"DRAIN", Dir::Both, SNDRV_PCM_IOCTL_DRAIN, Arg::None, {B, 0, 0, 0, 0, 0}},
    // The flag is the value; the capability comes with HW_PARAMS.
    {"PAUSE", Dir::Both, SNDRV_PCM_IOCTL_PAUSE, Arg::Value1, {-ENOSYS, B, B, 0, B, B}},
    {"PAUSE", Dir::Both, SNDRV_PCM_IOCTL_PAUSE, Arg::Value0, {-ENOSYS, B, B, B, 0, B}},
    {"XRUN", Dir::Both, SNDRV_PCM_IOCTL_XRUN, Arg::None, {B, B, B, 0, B, 0}},
    {"REWIND", Dir::Both, SNDRV_PCM_IOCTL_REWIND, Arg::Bad, {F, F, F, F, F, F}},
    {"REWIND", Dir::Both, SNDRV_PCM_IOCTL_REWIND, Arg::Frames0, {0, 0, 0, 0, 0, 0}},
    {"REWIND", Dir::Both, SNDRV_PCM_IOCTL_REWIND, Arg::Frames1, {B, B, 0, 0, 0, P}},
    {"FORWARD", Dir::Both, SNDRV_PCM_IOCTL_FORWARD, Arg::Bad, {F, F, F, F, F, F}},
    {"FORWARD", Dir::Both, SNDRV_PCM_IOCTL_FORWARD, Arg::Frames1, {B, B, 0, 0, 0, P}},
    {"WRITEI_FRAMES", Dir::Playback, SNDRV_PCM_IOCTL_WRITEI_FRAMES, Arg::Bad, {B, F, F, F, F, F}},
    {"WRITEI_FRAMES", Dir::Playback, SNDRV_PCM_IOCTL_WRITEI_FRAMES, Arg::XferBad,
     {B, B, F, F, F, P}},
    // Moves what the memory holds, then stops at its end: frames moved.
    {"WRITEI_FRAMES", Dir::Playback, SNDRV_PCM_IOCTL_WRITEI_FRAMES, Arg::XferHuge,
     {B, B, 0, 0, S, P}},
    {"READI_FRAMES", Dir::Capture, SNDRV_PCM_IOCTL_READI_FRAMES, Arg::Bad, {B, F, F, F, F, F}},
    {"READI_FRAMES", Dir::Capture, SNDRV_PCM_IOCTL_READI_FRAMES, Arg::XferBad,
     {B, B, F, F, S, P}},
    {"READI_FRAMES", Dir::Capture, SNDRV_PCM_IOCTL_READI_FRAMES, Arg::XferHuge,
     {B, B, 0, 0, S, P}},
    {"WRITEN_FRAMES", Dir::Both, SNDRV_PCM_IOCTL_WRITEN_FRAMES, Arg::Bad, {B, F, F, F, F, F}},
    {"READN_FRAMES", Dir::Both, SNDRV_PCM_IOCTL_READN_FRAMES, Arg::Zeroed, {B, F, F, F, F, F}},
    {"LINK", Dir::Both, SNDRV_PCM_IOCTL_LINK, Arg::FdMinus1, {B, B, B, B, B, B}},
    {"unknown 'A' request", Dir::Both, _IO('A', 0x7f), Arg::Zeroed, {-ENOTTY, -ENOTTY, -ENOTTY,
                                                                   -ENOTTY, -ENOTTY, -ENOTTY}},
    {"HW_PARAMS of another size", Dir::Both, _IOWR('A', 0x11, char[16]), Arg::Zeroed,
     {-ENOTTY, -ENOTTY, -ENOTTY, -ENOTTY, -ENOTTY, -ENOTTY}},
    {"control request", Dir::Both, SNDRV_CTL_IOCTL_CARD_INFO, Arg::Zeroed,
     {-ENOTTY, -ENOTTY, -ENOTTY, -ENOTTY, -ENOTTY, -ENOTTY}},
    // A playback node has no read().
    {"read", Dir::Playback, kRead, Arg::ReadPart, {I, I, I, I, I, I}},
    {"read", Dir::Capture, kRead, Arg::ReadPart, {B, I, I, I, I, I}},
    {"read", Dir::Capture, kRead, Arg::ReadBad, {B, B, F, F, S, P}},
};

long issue(int fd, const PcmCall &c, void *arg) {
    if (c.request != kRead) return call(fd, c.request, arg);
    const size_t bytes = c.arg == Arg::ReadPart ? kFrameBytes - 1 : kFrameBytes;
    const ssize_t n = ::read(fd, arg, bytes);
    return n < 0 ? -errno : 0;
}

void check_pcm(const char *path, bool capture) {
    for (const PcmCall &c : kPcmCalls) {
        if (c.dir == (capture ? Dir::Playback : Dir::Capture)) continue;
        for (int state = kOpen; state < kStateCount; ++state) {
            if (c.want[state] == kSkip) continue;
            const size_t tries = c.arg == Arg::Bad ? std::size(kBadAddresses) : 1;
            for (size_t t = 0; t < tries; ++t) {
                std::string what = std::string(path) + " " + kStateNames[state] + " " + c.name;
                if (c.arg == Arg::Bad) what += std::string(" (") + kBadAddresses[t].name + ")";
                const int fd = open_in(path, capture, static_cast<PcmState>(state));
                if (fd < 0) {
                    expect(what + ": bringing the node to its state", -errno, 0);
                    continue;
                }
                expect(what, issue(fd, c, argument(c.arg, kBadAddresses[t].where())), c.want[state]);
                ::close(fd);
            }
        }
    }
}

// ---- control node ---------------------------------------------------------

struct ControlCall {
    const char *name;
    unsigned long request;
    Arg arg;
    long want;
};

const ControlCall kControlCalls[] = {
    {"PVERSION", SNDRV_CTL_IOCTL_PVERSION, Arg::Bad, -EFAULT},
    {"PVERSION", SNDRV_CTL_IOCTL_PVERSION, Arg::ReadOnly, -EFAULT},
    {"CARD_INFO", SNDRV_CTL_IOCTL_CARD_INFO, Arg::Bad, -EFAULT},
    {"CARD_INFO", SNDRV_CTL_IOCTL_CARD_INFO, Arg::ReadOnly, -EFAULT},
    {"ELEM_LIST", SNDRV_CTL_IOCTL_ELEM_LIST, Arg::Bad, -EFAULT},
    {"ELEM_LIST", SNDRV_CTL_IOCTL_ELEM_LIST, Arg::Zeroed, 0},
    {"ELEM_INFO", SNDRV_CTL_IOCTL_ELEM_INFO, Arg::Bad, -EFAULT},
    {"ELEM_READ", SNDRV_CTL_IOCTL_ELEM_READ, Arg::Bad, -EFAULT},
    {"ELEM_WRITE", SNDRV_CTL_IOCTL_ELEM_WRITE, Arg::Bad, -EFAULT},
    {"TLV_READ", SNDRV_CTL_IOCTL_TLV_READ, Arg::Bad, -EFAULT},
    {"SUBSCRIBE_EVENTS", SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS, Arg::Bad, -EFAULT},
    {"PCM_NEXT_DEVICE", SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE, Arg::Bad, -EFAULT},
    {"PCM_INFO", SNDRV_CTL_IOCTL_PCM_INFO, Arg::Bad, -EFAULT},
    {"PCM_PREFER_SUBDEVICE", SNDRV_CTL_IOCTL_PCM_PREFER_SUBDEVICE, Arg::Bad, -EFAULT},
    {"unknown 'U' request", _IO('U', 0x7f), Arg::Zeroed, -ENOTTY},
    {"unknown request type", _IO('Z', 0x01), Arg::Zeroed, -ENOTTY},
    {"ELEM_LIST of another size", _IOWR('U', 0x10, char[8]), Arg::Zeroed, -ENOTTY},
    {"PCM request", SNDRV_PCM_IOCTL_INFO, Arg::Zeroed, -ENOTTY},
};

// The numid of control `name`, or 0.
unsigned numid_of(int fd, const char *name) {
    snd_ctl_elem_info info{};
    info.id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    std::snprintf(reinterpret_cast<char *>(info.id.name), sizeof info.id.name, "%s", name);
    return call(fd, SNDRV_CTL_IOCTL_ELEM_INFO, &info) == 0 ? info.id.numid : 0;
}

void check_control() {
    const int fd = ::open(kControl, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        expect("opening the control node", -errno, 0);
        return;
    }
    for (const ControlCall &c : kControlCalls) {
        const size_t tries = c.arg == Arg::Bad ? std::size(kBadAddresses) : 1;
        for (size_t t = 0; t < tries; ++t) {
            std::string what = std::string(kControl) + " " + c.name;
            if (c.arg == Arg::Bad) what += std::string(" (") + kBadAddresses[t].name + ")";
            expect(what, call(fd, c.request, argument(c.arg, kBadAddresses[t].where())), c.want);
        }
    }
    // An element that does not exist, for every call that names one.
    const unsigned long by_id[] = {SNDRV_CTL_IOCTL_ELEM_INFO, SNDRV_CTL_IOCTL_ELEM_READ,
                                   SNDRV_CTL_IOCTL_ELEM_WRITE};
    for (unsigned long request : by_id) {
        auto *id = reinterpret_cast<snd_ctl_elem_id *>(mem.arg());
        id->numid = 99999;
        expect(std::string(kControl) + " no such element", call(fd, request, id), -ENOENT);
    }
    auto *tlv = reinterpret_cast<snd_ctl_tlv *>(mem.arg());
    tlv->numid = 99999;
    tlv->length = 64;
    expect(std::string(kControl) + " TLV_READ of no such element",
           call(fd, SNDRV_CTL_IOCTL_TLV_READ, tlv), -ENOENT);
    // An enumerated item far past the list: the last item.
    auto *info = reinterpret_cast<snd_ctl_elem_info *>(mem.arg());
    info->id.numid = numid_of(fd, "EAR PA Gain");
    info->value.enumerated.item = ~0u;
    expect(std::string(kControl) + " ELEM_INFO of item 2^32-1",
           call(fd, SNDRV_CTL_IOCTL_ELEM_INFO, info), 0);
    // Room claimed for 1000 ids where one fits before read-only memory.
    auto *list = reinterpret_cast<snd_ctl_elem_list *>(mem.arg());
    list->space = 1000;
    list->pids = reinterpret_cast<snd_ctl_elem_id *>(mem.read_only()) - 1;
    expect(std::string(kControl) + " ELEM_LIST past its memory",
           call(fd, SNDRV_CTL_IOCTL_ELEM_LIST, list), -EFAULT);
    // A dB scale, its length claimed far larger, written up to read-only
    // memory.
    auto *scale = reinterpret_cast<snd_ctl_tlv *>(mem.read_only() - sizeof(snd_ctl_tlv) - 4);
    scale->numid = numid_of(fd, "RX_RX0 Digital Volume");
    scale->length = ~0u;
    expect(std::string(kControl) + " TLV_READ past its memory",
           call(fd, SNDRV_CTL_IOCTL_TLV_READ, scale), -EFAULT);
    // Events: none before subscribing; then none yet, and one that cannot
    // be delivered to memory it may not write.
    snd_ctl_event e;
    expect(std::string(kControl) + " read before subscribing",
           ::read(fd, &e, sizeof e) < 0 ? -errno : 0, -EBADFD);
    int on = 1;
    expect(std::string(kControl) + " SUBSCRIBE_EVENTS", call(fd, SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS, &on), 0);
    expect(std::string(kControl) + " read with no event",
           ::read(fd, &e, sizeof e) < 0 ? -errno : 0, -EAGAIN);
    auto *v = reinterpret_cast<snd_ctl_elem_value *>(mem.arg());
    v->id.numid = numid_of(fd, "RX_COMP1 Switch");
    v->value.integer.value[0] = 1;
    expect(std::string(kControl) + " ELEM_WRITE", call(fd, SNDRV_CTL_IOCTL_ELEM_WRITE, v), 0);
    expect(std::string(kControl) + " read of an event into unmapped memory",
           ::read(fd, mem.unmapped(), sizeof e) < 0 ? -errno : 0, -EFAULT);
    ::close(fd);
}

}  // namespace

int main() {
    alarm(60);
    if (!mem.map()) {
        std::perror("hostile_ioctls: mmap");
        return 2;
    }
    check_control();
    check_pcm(kPlayback, false);
    check_pcm(kCapture, true);
    std::printf("hostile calls: %d checked, %d differ\n", checked, failures);
    return failures == 0 ? 0 : 1;
}
