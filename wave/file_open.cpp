#include "wave/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Back to blocking I/O once opened, then a stdio stream over `fd`; `fd` is
// closed on a failure.
FILE *stream_over(int fd, const char *mode) noexcept {
    const int flags = fcntl(fd, F_GETFL);
    FILE *file = nullptr;
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) file = fdopen(fd, mode);
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

void refuse(int fd, int error) noexcept {
    close(fd);
    errno = error;
}

}  // namespace

FILE *open_regular_for_reading(const char *path) noexcept {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        refuse(fd, errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(fd, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return nullptr;
    }
    return stream_over(fd, "rb");
}

FILE *create_for_writing(const char *path, CreateAt where) noexcept {
    // Without a reader, a FIFO opened for writing without waiting fails
    // with ENXIO.
    if (where == CreateAt::caller_path) {
        const int fd =
            open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        return fd < 0 ? nullptr : stream_over(fd, "wb");
    }
    // A final symbolic link fails with ELOOP, dangling or not. Nothing is
    // truncated before the entry is known to be the library's own file.
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        refuse(fd, errno);
        return nullptr;
    }
    // A second name (a hard link planted at the path) would make the
    // recording overwrite a file elsewhere.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        refuse(fd, EINVAL);
        return nullptr;
    }
    if (ftruncate(fd, 0) != 0) {
        refuse(fd, errno);
        return nullptr;
    }
    return stream_over(fd, "wb");
}
