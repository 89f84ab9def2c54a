// Files of the tests: a per-test temporary folder, whole-file reads and
// writes, and the descriptors this process holds open.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The folder for temporary files: $TMPDIR, or /tmp.
inline std::string temp_root() {
    const char *base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A fresh folder under temp_root(), removed with everything in it.
class TempDir {
public:
    TempDir() {
        path_ = temp_root() + "/aet_test_XXXXXX";
        if (mkdtemp(path_.data()) == nullptr) std::abort();
    }
    ~TempDir() {
        // Depth first, so that each folder is empty when its turn comes;
        // symbolic links are removed, never followed.
        nftw(
            path_.c_str(),
            [](const char *p, const struct stat *, int, FTW *) { return std::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok =
        data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The names in folder `path` but "." and "..", sorted.
inline std::vector<std::string> folder_names(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (const dirent *e = readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Descriptors open in this process now.
inline int open_fd_count() {
    int n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n - 1;  // the listing's own descriptor
}
