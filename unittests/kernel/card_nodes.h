// The card's nodes as the tests of the kernel-interface card reach them:
// node names, a descriptor that closes itself, the calls of node_calls.h,
// the software parameters tinyalsa sets, and a fixture that starts
// each test on a fresh card and ends it with every PCM node closed.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "node_calls.h"
#include "simcard.h"

inline constexpr const char *kControl = "/dev/snd/controlC0";
inline constexpr const char *kPlayback = "/dev/snd/pcmC0D0p";
inline constexpr const char *kCapture = "/dev/snd/pcmC0D0c";

// A descriptor closed at the end of its scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const char *path, int flags) : fd_(::open(path, flags)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// An ioctl argument passed as a value (PAUSE's flag), and an address no
// call may touch.
inline void *by_value(intptr_t v) { return reinterpret_cast<void *>(v); }
inline void *const kBadAddress = by_value(8);

inline snd_pcm_sw_params sw_params(unsigned long start, unsigned long stop) {
    snd_pcm_sw_params s{};
    s.tstamp_mode = SNDRV_PCM_TSTAMP_ENABLE;
    s.avail_min = 1;
    s.start_threshold = start;
    s.stop_threshold = stop;
    s.proto = SNDRV_PCM_VERSION;
    return s;
}

inline int pcm_state(int fd) {
    snd_pcm_status s{};
    return call(fd, SNDRV_PCM_IOCTL_STATUS, &s) == 0 ? static_cast<int>(s.state) : -1;
}

inline long write_frames(int fd, const std::vector<int16_t> &samples, unsigned channels,
                         snd_pcm_sframes_t *result = nullptr) {
    snd_xferi x{};
    x.buf = const_cast<int16_t *>(samples.data());
    x.frames = static_cast<snd_pcm_uframes_t>(samples.size() / channels);
    const long rc = call(fd, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x);
    if (result) *result = x.result;
    return rc;
}

// A mixer element named as alsa-lib names one (numid 0).
inline snd_ctl_elem_id id_named(const char *name) {
    snd_ctl_elem_id id{};
    id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    std::snprintf(reinterpret_cast<char *>(id.name), sizeof id.name, "%s", name);
    return id;
}

class KernelFront : public ::testing::Test {
protected:
    void SetUp() override { simcard_reset(); }
    void TearDown() override { EXPECT_EQ(0, simcard_wait_idle(5000)) << "a PCM node stayed open"; }

    // A playback stream of device 0 set up as tinyalsa sets it up.
    int setup_playback(unsigned long start, unsigned long stop, unsigned period = 256,
                       unsigned periods = 4) {
        const int fd = ::open(kPlayback, O_RDWR);
        snd_pcm_hw_params p = open_params(2, 48000, period, periods);
        if (fd < 0 || call(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &p) != 0) return -1;
        snd_pcm_sw_params s = sw_params(start, stop);
        if (call(fd, SNDRV_PCM_IOCTL_SW_PARAMS, &s) != 0) return -1;
        return fd;
    }
    // A node opened without blocking, stereo 16-bit parameters set (SETUP)
    // or not (OPEN); -1 on failure.
    int open_node(const char *node, bool configured) {
        Fd fd(node, O_RDWR | O_NONBLOCK);
        snd_pcm_hw_params p = open_params(2, 48000, 256, 4);
        if (fd.get() < 0 || (configured && call(fd.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p) != 0))
            return -1;
        return fd.release();
    }
    // A mono capture stream of device 0, set up the same way and prepared.
    int setup_capture(unsigned long start, unsigned long stop, unsigned period, unsigned periods) {
        const int fd = ::open(kCapture, O_RDWR);
        snd_pcm_hw_params p = open_params(1, 48000, period, periods);
        if (fd < 0 || call(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &p) != 0) return -1;
        snd_pcm_sw_params s = sw_params(start, stop);
        if (call(fd, SNDRV_PCM_IOCTL_SW_PARAMS, &s) != 0 || call(fd, SNDRV_PCM_IOCTL_PREPARE) != 0)
            return -1;
        return fd;
    }
};

