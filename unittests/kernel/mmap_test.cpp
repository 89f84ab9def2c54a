// mmap on the card's PCM nodes, as a client without tinyalsa drives it: the
// data buffer of a stream with mmap access, the status and control pages
// (or SYNC_PTR where they are refused), the application pointer moved by
// the client, the hardware pointer on the card's clock, and what a mapping
// holds until it is unmapped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sound/asound.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "card_nodes.h"
#include "simcard.h"

namespace {

// Drives playback and capture through mapped memory and bare ioctls, then checks what the card
// received, delivered or refused. MmapStream runs its transfer tests twice, once with the status
// and control pages mapped and once with SYNC_PTR in their place. Its open_stream has to come
// first; play and record then loop over hw(), frames_at() and commit(). What they share is appl_,
// a running frame count that is reduced to a place in the ring only when memory is touched. The
// later tests work on KernelFront directly and look at single answers: which maps are refused, and
// what a live mapping blocks until it is gone.
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// A mapping unmapped at the end of its scope.
class Map {
public:
    Map(int fd, size_t length, int prot, off_t offset)
        : length_(length), p_(mmap(nullptr, length, prot, MAP_SHARED, fd, offset)),
          err_(p_ == MAP_FAILED ? errno : 0) {}
    ~Map() { reset(); }
    Map(const Map &) = delete;
    Map &operator=(const Map &) = delete;
    // Can be called more than once: p_ becomes MAP_FAILED after the unmap, so the destructor does
    // not unmap the range again. error() keeps the result of the construction.
    void reset() {
        if (p_ != MAP_FAILED) munmap(p_, length_);
        p_ = MAP_FAILED;
    }
    bool ok() const { return p_ != MAP_FAILED; }
    // 0, or the errno of the failed mmap.
    int error() const { return err_; }
    // Usable only while ok() holds; after a failed map or a reset() the pointer is MAP_FAILED, not
    // null.
    template <class T>
    T *as() const { return static_cast<T *>(p_); }

private:
    // The order of these members matters: p_ is initialised from length_, and err_ looks at p_ and
    // at the errno its mmap has just left.
    size_t length_;
    void *p_;
    int err_;
};

constexpr unsigned kPeriod = 256, kPeriods = 4, kBuffer = kPeriod * kPeriods;

snd_pcm_hw_params mmap_params(unsigned channels, unsigned period = kPeriod) {
    snd_pcm_hw_params p = open_params(channels, 48000, period, kPeriods);
    // Assigned, not or-ed in, so the read/write access that open_params put in the mask is gone
    // and mmap access is the only one offered.
    mask(p, SNDRV_PCM_HW_PARAM_ACCESS).bits[0] = 1u << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED;
    return p;
}

// How the client tells the card where it is: through the mapped control
// page, or with SYNC_PTR where the pages are refused.
enum class Pointers { kPages, kSyncPtr };

struct MmapCase {
    const char *name;
    Pointers pointers;
};

const MmapCase kCases[] = {{"StatusAndControlPages", Pointers::kPages},
                           {"SyncPtr", Pointers::kSyncPtr}};

// One stream with mmap access, stereo (playback) or mono (capture) 16-bit,
// its buffer mapped, prepared.
class MmapStream : public KernelFront, public ::testing::WithParamInterface<MmapCase> {
protected:
    // Its ASSERTs return from this function alone, so a test wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop when the stream did not come up.
    void open_stream(const char *node, bool capture) {
        capture_ = capture;
        channels_ = capture ? 1 : 2;
        // Set ahead of the open and for this direction only, so that the two page maps below meet
        // the refusal.
        if (GetParam().pointers == Pointers::kSyncPtr)
            simcard_refuse_status_pages(0, 0, capture ? 1 : 0, 1);
        fd_ = ::open(node, O_RDWR);
        ASSERT_GE(fd_, 0);
        snd_pcm_hw_params p = mmap_params(channels_);
        ASSERT_EQ(0, call(fd_, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
        // Started by the test; playback stops where it runs dry, capture
        // never.
        snd_pcm_sw_params s = sw_params(~0ul, capture ? ~0ul : kBuffer);
        s.avail_min = kPeriod;
        ASSERT_EQ(0, call(fd_, SNDRV_PCM_IOCTL_SW_PARAMS, &s));
        // The whole ring in bytes, at 2 bytes a sample: 1024 * 2 * 2 = 4096 for stereo playback,
        // 1024 * 1 * 2 = 2048 for mono capture.
        buffer_ = std::make_unique<Map>(fd_, kBuffer * channels_ * 2, PROT_READ | PROT_WRITE,
                                        SNDRV_PCM_MMAP_OFFSET_DATA);
        ASSERT_TRUE(buffer_->ok()) << std::strerror(buffer_->error());
        status_ = std::make_unique<Map>(fd_, kPage, PROT_READ, SNDRV_PCM_MMAP_OFFSET_STATUS);
        control_ = std::make_unique<Map>(fd_, kPage, PROT_READ | PROT_WRITE,
                                         SNDRV_PCM_MMAP_OFFSET_CONTROL);
        // Both pages must have failed with ENXIO here, since hw(), state() and commit() pick their
        // path by whether the maps are ok(); a page that mapped after all would quietly test the
        // other path.
        if (GetParam().pointers == Pointers::kSyncPtr) {
            ASSERT_EQ(ENXIO, status_->error());
            ASSERT_EQ(ENXIO, control_->error());
        } else {
            ASSERT_TRUE(status_->ok() && control_->ok());
        }
        ASSERT_EQ(0, call(fd_, SNDRV_PCM_IOCTL_PREPARE));
    }
    // The maps go before the descriptor because a mapping left over would keep the node busy for
    // the next open. The pointers may still be null if open_stream stopped early.
    void TearDown() override {
        buffer_.reset();
        status_.reset();
        control_.reset();
        if (fd_ >= 0) ::close(fd_);
        KernelFront::TearDown();
    }

    // The card's pointers, the hardware's brought to the present first.
    snd_pcm_uframes_t hw() {
        if (!status_->ok()) return sync(SNDRV_PCM_SYNC_PTR_HWSYNC | SNDRV_PCM_SYNC_PTR_APPL).s.status.hw_ptr;
        EXPECT_EQ(0, call(fd_, SNDRV_PCM_IOCTL_HWSYNC));
        return status_->as<snd_pcm_mmap_status>()->hw_ptr;
    }
    // Asks for no hardware sync, so it gives the state as the last call that brought the pointer
    // up to date left it.
    int state() {
        if (!status_->ok()) return static_cast<int>(sync(SNDRV_PCM_SYNC_PTR_APPL).s.status.state);
        return static_cast<int>(status_->as<snd_pcm_mmap_status>()->state);
    }
    // Without SNDRV_PCM_SYNC_PTR_APPL in `flags`, `appl` is written to the card as the new
    // application pointer; with it, the card's own is returned.
    snd_pcm_sync_ptr sync(unsigned flags, snd_pcm_uframes_t appl = 0) {
        snd_pcm_sync_ptr sp{};
        sp.flags = flags;
        sp.c.control.appl_ptr = appl;
        EXPECT_EQ(0, call(fd_, SNDRV_PCM_IOCTL_SYNC_PTR, &sp));
        return sp;
    }
    // Moves the application pointer on by `frames`, as tinyalsa's commit
    // does: the control page, seen at the card's next call, or SYNC_PTR.
    void commit(snd_pcm_uframes_t frames) {
        appl_ += frames;
        if (control_->ok()) {
            control_->as<snd_pcm_mmap_control>()->appl_ptr = appl_;
            ASSERT_EQ(0, call(fd_, SNDRV_PCM_IOCTL_HWSYNC));
        } else {
            EXPECT_EQ(appl_, sync(0, appl_).c.control.appl_ptr);
        }
    }
    // Frames `from`.. of the buffer, interleaved, as the ring holds them.
    int16_t *frames_at(snd_pcm_uframes_t from) {
        return buffer_->as<int16_t>() + (from % kBuffer) * channels_;
    }
    // Writes `samples` through the buffer, a period at a time, starting
    // the stream once the first period is in.
    void play(const std::vector<int16_t> &samples) {
        const size_t total = samples.size() / channels_;
        for (size_t done = 0; done < total;) {
            // Free frames are the ring less what is written but not yet played: with appl_ at 768
            // and the hardware at 0, 1024 - 768 = 256.
            const snd_pcm_uframes_t room = kBuffer - (appl_ - hw());
            const size_t n = std::min<size_t>({room, kPeriod, total - done});
            ASSERT_GT(n, 0u) << "the card consumes as written";
            std::memcpy(frames_at(appl_), &samples[done * channels_], n * channels_ * 2);
            commit(n);
            done += n;
            // The start threshold set in open_stream is out of reach, so START has to be explicit,
            // and it comes after the commit so that the stream has frames to play.
            if (state() == SNDRV_PCM_STATE_PREPARED) {
                ASSERT_EQ(0, call(fd_, SNDRV_PCM_IOCTL_START));
            }
        }
    }
    // Reads `frames` frames through the buffer, a period at a time.
    std::vector<int16_t> record(size_t frames) {
        std::vector<int16_t> out;
        while (out.size() < frames * channels_) {
            const snd_pcm_uframes_t ready = hw() - appl_;
            const size_t n = std::min<size_t>({ready, kPeriod, frames - out.size() / channels_});
            EXPECT_GT(n, 0u) << "capture has a full buffer ready";
            // ASSERT cannot be used in a function that returns a value, so the failure is noted
            // above and the loop is left here; otherwise it would spin on zero frames.
            if (n == 0) break;
            out.insert(out.end(), frames_at(appl_), frames_at(appl_) + n * channels_);
            commit(n);
        }
        return out;
    }

    int fd_ = -1;
    bool capture_ = false;
    unsigned channels_ = 2;
    // Frames committed since the open. It counts on past the buffer's size, as the card's own
    // pointer does, so differences to hw() need no wrap handling.
    snd_pcm_uframes_t appl_ = 0;
    std::unique_ptr<Map> buffer_, status_, control_;
};

std::vector<int16_t> numbered(size_t n) {
    std::vector<int16_t> s(n);
    // The cast wraps: sample 886 is 32783, stored as -32753. As 37 is odd, no value comes back
    // within 65536 samples, so a shifted or repeated stretch shows up in a comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(i * 37 + 1);
    return s;
}

TEST_P(MmapStream, PlaybackThroughTheBufferReachesTheCardExactly) {
    ASSERT_NO_FATAL_FAILURE(open_stream(kPlayback, false));
    const auto samples = numbered(2 * 3000);
    play(samples);
    // One stereo frame of spare room, so that the byte count is not held to the expected size by
    // the space offered. It is cut off again before the comparison.
    std::vector<int16_t> got(samples.size() + 2);
    ASSERT_EQ(samples.size() * 2, simcard_stream_data(0, 0, got.data(), got.size() * 2));
    got.resize(samples.size());
    EXPECT_EQ(samples, got);
    simcard_stream s{};
    ASSERT_EQ(0, simcard_stream_get(0, &s));
    // 3000 frames in periods of 256 make 11 full commits, 2816 frames, and a last one of 184.
    EXPECT_EQ(12u, s.writes) << "each commit a write";
    EXPECT_EQ(1, s.started);
}

TEST_P(MmapStream, CaptureThroughTheBufferIsWhatAReadGets) {
    // Longer than the 3000 frames read plus a full buffer of 1024 captured ahead, so the source
    // does not run out during the test.
    const auto source = numbered(5000);
    ASSERT_EQ(0, simcard_source_samples(0, 0, source.data(), source.size(), 1));
    ASSERT_NO_FATAL_FAILURE(open_stream(kCapture, true));
    ASSERT_EQ(0, call(fd_, SNDRV_PCM_IOCTL_START));
    const auto got = record(3000);
    EXPECT_EQ(std::vector<int16_t>(source.begin(), source.begin() + 3000), got);
    simcard_stream s{};
    ASSERT_EQ(0, simcard_stream_get(0, &s));
    EXPECT_EQ(12u, s.reads) << "each commit a read";
}

TEST_P(MmapStream, HardwarePointerFollowsTheCardsClock) {
    simcard_set_virtual_clock();
    ASSERT_NO_FATAL_FAILURE(open_stream(kPlayback, false));
    // The virtual clock stands still while this plays, so four commits of 256 fill the ring with
    // the hardware pointer still at 0.
    play(std::vector<int16_t>(2 * kBuffer, 5));
    EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, state());
    EXPECT_EQ(0u, hw());
    pollfd p{fd_, POLLOUT, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0)) << "a full buffer";
    simcard_advance(kPeriod);
    EXPECT_EQ(kPeriod, hw());
    EXPECT_EQ(1, ::poll(&p, 1, 0));
    EXPECT_EQ(POLLOUT, p.revents);
    // Late by more than the buffer: stopped where it ran dry.
    simcard_advance(2 * kBuffer);
    snd_pcm_status s{};
    ASSERT_EQ(0, call(fd_, SNDRV_PCM_IOCTL_STATUS, &s));
    EXPECT_EQ(SNDRV_PCM_STATE_XRUN, static_cast<int>(s.state));
    // 768 frames were left and 2048 went by; the pointer halts at the 1024 frames written and does
    // not run on with the clock.
    EXPECT_EQ(kBuffer, s.hw_ptr);
    EXPECT_EQ(SNDRV_PCM_STATE_XRUN, state());
}

INSTANTIATE_TEST_SUITE_P(Pointers, MmapStream, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- what mmap of a node answers ------------------------------------------

TEST_F(KernelFront, TheStatusPageShowsTheStreamAndTheControlPageItsPointers) {
    simcard_set_virtual_clock();  // the hardware stands still
    Fd pcm(kPlayback, O_RDWR);
    Map status(pcm.get(), kPage, PROT_READ, SNDRV_PCM_MMAP_OFFSET_STATUS);
    Map control(pcm.get(), kPage, PROT_READ | PROT_WRITE, SNDRV_PCM_MMAP_OFFSET_CONTROL);
    ASSERT_TRUE(status.ok() && control.ok());
    EXPECT_EQ(SNDRV_PCM_STATE_OPEN, status.as<snd_pcm_mmap_status>()->state) << "any state";
    snd_pcm_hw_params p = open_params(2, 48000, kPeriod, kPeriods);
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    EXPECT_EQ(SNDRV_PCM_STATE_SETUP, status.as<snd_pcm_mmap_status>()->state);
    EXPECT_EQ(kPeriod, control.as<snd_pcm_mmap_control>()->avail_min) << "the kernel's default";
    // The client's avail_min counts for poll; read/write access keeps the
    // card's application pointer whatever the page says.
    control.as<snd_pcm_mmap_control>()->avail_min = kBuffer;
    // A false position on purpose: the write of 10 frames below must leave 10 in the page, not
    // 110.
    control.as<snd_pcm_mmap_control>()->appl_ptr = 100;
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    EXPECT_EQ(SNDRV_PCM_STATE_PREPARED, status.as<snd_pcm_mmap_status>()->state);
    ASSERT_EQ(0, write_frames(pcm.get(), std::vector<int16_t>(2 * 10, 1), 2));
    EXPECT_EQ(10u, control.as<snd_pcm_mmap_control>()->appl_ptr);
    pollfd pf{pcm.get(), POLLOUT, 0};
    // 1024 - 10 = 1014 frames are free, short of the avail_min of 1024 that was stored in the
    // page.
    EXPECT_EQ(0, ::poll(&pf, 1, 0)) << "fewer than avail_min frames free";
}

// One map that must fail. `mmap_access` picks the parameters, but they reach the card only when
// `configured` is set; `error` is the positive errno.
struct MapRefusal {
    const char *name;
    bool mmap_access;
    bool configured;
    off_t offset;
    size_t length;
    int prot;
    int error;
};

// The buffer in these cases is 1024 stereo frames of 4 bytes, exactly one page of 4096. So an
// offset of kBuffer * 4 begins right behind it, and 2 * kBuffer * 4 + 4096 asks for three pages.
const MapRefusal kRefusals[] = {
    {"DataBeforeParameters", true, false, SNDRV_PCM_MMAP_OFFSET_DATA, 4096, PROT_WRITE, EBADFD},
    {"DataOfReadWriteAccess", false, true, SNDRV_PCM_MMAP_OFFSET_DATA, 4096, PROT_WRITE, EINVAL},
    {"DataBeyondTheBuffer", true, true, SNDRV_PCM_MMAP_OFFSET_DATA, 2 * kBuffer * 4 + 4096,
     PROT_WRITE, EINVAL},
    {"DataPastItsEnd", true, true, kBuffer * 4, 4096, PROT_WRITE, EINVAL},
    {"DataNeitherReadNorWritten", true, true, SNDRV_PCM_MMAP_OFFSET_DATA, 4096, PROT_NONE, EINVAL},
    {"StatusOfTwoPages", false, false, SNDRV_PCM_MMAP_OFFSET_STATUS, 8192, PROT_READ, EINVAL},
    {"ControlNotReadable", false, false, SNDRV_PCM_MMAP_OFFSET_CONTROL, 4096, PROT_WRITE, EINVAL},
};

class MapRefused : public KernelFront, public ::testing::WithParamInterface<MapRefusal> {};

TEST_P(MapRefused, AsTheKernel) {
    const MapRefusal &c = GetParam();
    ASSERT_EQ(4096u, kPage) << "the cases count in 4 KiB pages";
    Fd pcm(kPlayback, O_RDWR);
    snd_pcm_hw_params p = c.mmap_access ? mmap_params(2) : open_params(2, 48000, kPeriod, kPeriods);
    if (c.configured) {
        ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    }
    Map m(pcm.get(), c.length, c.prot, c.offset);
    EXPECT_FALSE(m.ok());
    EXPECT_EQ(c.error, m.error());
}

INSTANTIATE_TEST_SUITE_P(Maps, MapRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KernelFront, OnlyPcmNodesMapAndRefusedPagesAreNoDevice) {
    Fd ctl(kControl, O_RDWR);
    EXPECT_EQ(ENODEV, Map(ctl.get(), kPage, PROT_READ, 0).error());
    simcard_refuse_status_pages(0, 0, 0, 1);
    Fd pcm(kPlayback, O_RDWR);
    EXPECT_EQ(ENXIO, Map(pcm.get(), kPage, PROT_READ, SNDRV_PCM_MMAP_OFFSET_STATUS).error());
    EXPECT_EQ(ENXIO, Map(pcm.get(), kPage, PROT_READ | PROT_WRITE, SNDRV_PCM_MMAP_OFFSET_CONTROL)
                         .error());
}

TEST_F(KernelFront, MappedBufferKeepsItsParametersAndRefusesTransfers) {
    Fd pcm(kPlayback, O_RDWR);
    snd_pcm_hw_params p = mmap_params(2);
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    Map buffer(pcm.get(), kBuffer * 4, PROT_READ | PROT_WRITE, SNDRV_PCM_MMAP_OFFSET_DATA);
    ASSERT_TRUE(buffer.ok());
    snd_pcm_hw_params again = mmap_params(2);
    // Refused although the parameters are the same ones: a live mapping is enough.
    EXPECT_EQ(-EBADFD, call(pcm.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &again));
    EXPECT_EQ(-EBADFD, call(pcm.get(), SNDRV_PCM_IOCTL_HW_FREE));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    EXPECT_EQ(-EINVAL, write_frames(pcm.get(), std::vector<int16_t>(2 * 10, 1), 2))
        << "interleaved transfers of an mmap stream";
    EXPECT_EQ(-1, ::write(pcm.get(), buffer.as<char>(), 40));
    EXPECT_EQ(EINVAL, errno);
    // The client's pointer moves no further than the buffer has room.
    snd_pcm_sync_ptr sp{};
    // `flags` stays 0, so the pointer counts as a request. Nothing has been written, so 1024 would
    // just fit and 1025 is one too many.
    sp.c.control.appl_ptr = kBuffer + 1;
    EXPECT_EQ(-EINVAL, call(pcm.get(), SNDRV_PCM_IOCTL_SYNC_PTR, &sp));
    buffer.reset();
    EXPECT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_FREE)) << "unmapped";
}

TEST_F(KernelFront, AMappingHoldsTheNodeUntilItsLastPageIsUnmapped) {
    int fd = ::open(kPlayback, O_RDWR);
    ASSERT_GE(fd, 0);
    // Periods of 1024 make the buffer 1024 * 4 * 4 = 16384 bytes, several pages, so that it can be
    // unmapped in two steps. With kPeriod it would fit in a single 4 KiB page.
    snd_pcm_hw_params p = mmap_params(2, 1024);
    ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    const size_t bytes = 1024 * kPeriods * 4;
    // Mapped by hand because Map unmaps its whole length at once.
    auto *buffer = static_cast<char *>(
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, SNDRV_PCM_MMAP_OFFSET_DATA));
    ASSERT_NE(MAP_FAILED, buffer);
    ASSERT_EQ(0, ::close(fd));
    std::memset(buffer, 1, bytes);  // still the buffer's memory
    // O_NONBLOCK makes a busy node answer EBUSY; without it the open would wait for the node to
    // become free, which this test holds itself.
    EXPECT_EQ(-1, ::open(kPlayback, O_RDWR | O_NONBLOCK)) << "still busy";
    EXPECT_EQ(EBUSY, errno);
    ASSERT_EQ(0, munmap(buffer, kPage));
    EXPECT_EQ(-1, ::open(kPlayback, O_RDWR | O_NONBLOCK)) << "pages of it are left";
    ASSERT_EQ(0, munmap(buffer + kPage, bytes - kPage));
    Fd again(kPlayback, O_RDWR | O_NONBLOCK);
    EXPECT_GE(again.get(), 0) << "released with its last page";
}

}  // namespace
