/*
 * Points fd 2 at a temporary file for the object's lifetime and reads that file back on request.
 */
#include "kit/stderr_capture.h"

#include <unistd.h>

StderrCapture::StderrCapture() {
    // Text buffered earlier must reach the old target before fd 2 is switched.
    std::fflush(stderr);
    file_.reset(std::tmpfile());
    if (!file_) return;
    saved_ = dup(2);
    if (saved_ >= 0) dup2(fileno(file_.get()), 2);
}

StderrCapture::~StderrCapture() {
    // Flushed while fd 2 is still the file, so captured text does not spill onto the restored
    // stream.
    std::fflush(stderr);
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
}

std::string StderrCapture::text() const {
    std::string text;
    std::fflush(stderr);
    if (!file_) return text;
    char chunk[4096];
    off_t offset = 0;
    ssize_t n;
    // pread leaves the file offset shared with fd 2 alone, so later messages still append.
    while ((n = pread(fileno(file_.get()), chunk, sizeof chunk, offset)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}
