/*
 * Loads the shared library at run time, looks up its exported functions by name, and works out a
 * default path beside the running program. Opening must succeed before a lookup can.
 */
#include "library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

bool Library::open(const std::string &path, std::string *error) {
    dlerror();
    // RTLD_NOW resolves undefined functions at load, so a missing one fails here and not in the
    // middle of a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char *why = dlerror();
        *error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    path_ = path;
    return true;
}

void *Library::symbol(const std::string &name, std::string *error) const {
    dlerror();
    // Without a loaded library the lookup ends in the same error as a missing name.
    void *address = handle_ ? dlsym(handle_, name.c_str()) : nullptr;
    if (!address) *error = name + " is not exported by " + path_ + " (the library is incomplete)";
    return address;
}

std::string default_library_path() {
    char exe[PATH_MAX];
    // readlink does not terminate the string, so the length it returns is used below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (n > 0) {
        dir.assign(exe, static_cast<size_t>(n));
        const size_t slash = dir.rfind('/');
        // "/opt/bin/tool" gives "/opt/bin"; a program directly under the root keeps "/".
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    }
    return dir + "/libaudio_engineer_test.so";
}
