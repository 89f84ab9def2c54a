// The card model at the kernel's ALSA interface.
//
// The real tinyalsa (either era), alsa-lib and any program over them talk to
// the card through /dev/snd/controlC<card> and /dev/snd/pcmC<card>D<dev><p|c>.
// This front serves those nodes from the card model that the tinyalsa
// functions of libsimcard use too (sim/state.h): the same controls, PCM
// endpoints, pacing, routing, faults, journal and recordings.
//
// How it reaches a process
// ------------------------
// libsimcard_kernel.so defines open, open64, openat, openat64 (and their
// fortified __open_2 forms), ioctl, read, poll, ppoll, mmap, mmap64, close,
// dup, dup2, dup3 and fcntl. A call on a card node or on a descriptor the
// front handed out is served here; every other call goes on to the C
// library. The model lives in the process that loads the library.
//   - A test executable links it directly (target simcard_kernel, never
//     together with simcard, whose tinyalsa functions would shadow the real
//     ones): it then calls the real tinyalsa, which reaches the card, and
//     shapes and observes the card with the simcard_ API of simcard.h. An
//     executable that calls no simcard_ function must link it with
//     -Wl,--no-as-needed, or the linker drops it and the calls reach the C
//     library.
//   - Any other program runs under build/<preset>/simcard-run (kernel/run.cpp),
//     which preloads the library; the card's options travel in the
//     environment (SIMCARD_* variables, see options.cpp), and at exit the
//     card writes what it did into SIMCARD_OUT.
// Each open returns a real descriptor (an eventfd), so that poll, dup,
// close, fcntl(F_SETFL, O_NONBLOCK) and close-on-exec behave as for a
// device node. A control descriptor is readable while it holds events; a
// PCM descriptor's poll readiness is the stream's avail against avail_min.
// The status and control pages of a PCM are not mapped (mmap fails with
// ENXIO), so clients fall back to SYNC_PTR; data-buffer mmap is refused
// the same way, so only read/write access is offered.
//
// Why not umockdev: its ioctl handlers run in a GLib main loop of the test
// process and answer over a socket, which serves delayed answers, but it
// has no hook for open itself (a busy PCM must fail the open with EBUSY or
// make it wait until the node is closed, a missing device must fail it with
// ENOENT as the model changes) nor for poll readiness computed from the
// stream, and its preload library cannot come before the sanitizer runtimes
// in the sanitizer builds. The interposer here is small, has no dependency
// and serves the model in-process under every preset.
#pragma once

#include <sys/types.h>

#include <poll.h>

namespace simcard {
namespace kernel {

// Whether `path` names a node of the card; then *result is the descriptor
// or -errno.
bool open_node(const char *path, int flags, int *result);
// Whether `fd` is a descriptor of the front.
bool owns(int fd);
// 0 or more on success, -errno on failure (the errno the kernel gives).
long ioctl(int fd, unsigned long request, void *arg);
ssize_t read(int fd, void *buf, size_t count);
// A card descriptor is closed (or its last duplicate): true when handled.
bool close(int fd);
// `newfd` now refers to what `oldfd` does.
void duplicated(int oldfd, int newfd);
// poll over a set holding card descriptors; `timeout_ms` < 0 waits forever.
int poll(struct pollfd *fds, nfds_t n, int timeout_ms);

// The C library's functions, for the front's own descriptors.
int real_close(int fd);
int real_poll(struct pollfd *fds, nfds_t n, int timeout_ms);

}  // namespace kernel
}  // namespace simcard
