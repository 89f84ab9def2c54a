/*
 * Points fd 2 at an unlinked temporary file for the object's lifetime and reads that file back on
 * demand. Flushing stderr before each switch and read puts buffered text on the right side.
 */
#include "stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "files.h"

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    std::string path = temp_root() + "/aet_stderr_XXXXXX";
    capture_fd_ = mkstemp(path.data());
    if (capture_fd_ < 0) std::abort();
    unlink(path.c_str());
    saved_fd_ = dup(STDERR_FILENO);
    dup2(capture_fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    close(capture_fd_);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
        // Reading by explicit offset leaves the file position, which fd 2 shares, at the writing
        // end.
        const ssize_t n = pread(capture_fd_, buf, sizeof buf, offset);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}
