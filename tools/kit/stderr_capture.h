// What is written to standard error (fd 2) while it lives, kept instead of
// shown: the factory run keeps the library's messages per row.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

class StderrCapture {
public:
    // Without a temporary file or a spare descriptor nothing is captured.
    StderrCapture();
    ~StderrCapture();  // fd 2 is standard error again
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written since construction.
    std::string text() const;

private:
    std::unique_ptr<FILE, int (*)(FILE *)> file_{nullptr, std::fclose};
    int saved_ = -1;
};
