// The card model at the kernel's ALSA interface.
//
// The real tinyalsa (either era), alsa-lib and any program over them talk to
// the card through /dev/snd/controlC<card> and /dev/snd/pcmC<card>D<dev><p|c>.
// This front serves those nodes from the card model that the tinyalsa
// functions of libsimcard use too (sim/model/): the same controls, PCM
// endpoints, pacing, routing, faults, journal and recordings.
//
// How it reaches a process
// ------------------------
// libsimcard_kernel.so defines open, open64, openat, openat64 (and their
// fortified __open_2 forms), ioctl, read (and __read_chk), write, readv,
// writev, poll (and __poll_chk), ppoll, select, pselect, epoll_ctl, mmap,
// mmap64, munmap, close, close_range, closefrom, dup, dup2, dup3 and fcntl. A call
// on a card node or on a descriptor the front handed out is served here;
// every other call goes on to the C library. The model lives in the process
// that loads the library.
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
// Each open returns a real descriptor (a datagram socket connected to
// itself), so that poll, dup, close, fcntl(F_SETFL, O_NONBLOCK) and
// close-on-exec behave as for a device node. A control descriptor is
// readable while it holds events (the socket holds a datagram then, for the
// C library's poll, select and epoll); a PCM descriptor's readiness is the
// stream's avail against avail_min, which only the front knows: poll,
// ppoll, select and pselect over a set holding one are served here (the
// signal mask of ppoll and pselect is not applied then), and epoll_ctl
// refuses one with EPERM, the kernel's answer for a file that cannot be
// polled. read and write are the nodes' own (events on the control node,
// frames on a PCM node; readv and writev as the kernel's non-interleaved
// transfers, which the interleaved streams refuse). mmap of a PCM
// descriptor maps its status and control pages and, with mmap access, its
// data buffer (pcm_node.cpp); a mapping holds its file until it is
// unmapped, as the kernel's does, and munmap (or an mmap with MAP_FIXED
// over it) lets it go. Other mmaps pass.
//
// The card's files are the kernel's: a file is released when its last
// descriptor is closed and no call is inside it (a read blocked on a
// descriptor another thread closed keeps waiting, as on the kernel), and a
// process forked while other threads are inside the card finds the card
// usable. A descriptor closed past the functions above (a raw system call,
// a stdio stream's fclose) stays the card's until a card open or a dup
// takes its number again.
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

#include <poll.h>
#include <sys/types.h>

namespace simcard {
namespace kernel {

// The C library's functions, for the front's own descriptors.
int real_close(int fd);
int real_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
int real_fcntl(int fd, int cmd, long arg);
ssize_t real_read(int fd, void *buf, size_t count);
ssize_t real_write(int fd, const void *buf, size_t count);
void *real_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int real_munmap(void *addr, size_t length);

}  // namespace kernel
}  // namespace simcard
