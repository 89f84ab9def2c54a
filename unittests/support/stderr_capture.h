// Captures what is written to standard error (fd 2) while it lives.
#pragma once

#include <string>

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written since construction.
    std::string text() const;

private:
    int saved_fd_ = -1;
    int capture_fd_ = -1;
};
