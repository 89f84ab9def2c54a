/*
 * Loads the test library and reports which files the process really runs on. The default path, or
 * one the user gave, goes to open, and symbol then looks names up through the handle that open
 * stored. The version text asks the dynamic linker for its loaded objects rather than trusting the
 * path passed in, which may be a bare name.
 */
#include "aet/library.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <unistd.h>

bool Library::open(const std::string &path, std::string *error) {
    // An error nobody has read yet would stay pending in dlerror, so it is dropped first and the
    // text read below belongs to this dlopen.
    dlerror();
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
    void *address = handle_ ? dlsym(handle_, name.c_str()) : nullptr;
    if (!address) *error = name + " is not exported by " + path_ + " (the library is incomplete)";
    return address;
}

std::string default_library_path() {
    char exe[PATH_MAX];
    // readlink writes no terminating null, so the result is used only with its length n.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (n > 0) {
        dir.assign(exe, static_cast<size_t>(n));
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    }
    const std::string beside = dir + "/libaudio_engineer_test.so";
    // On the handset the library is installed apart from the executable
    // (/vendor/lib64 and /vendor/bin): the dynamic linker's search finds it.
    return access(beside.c_str(), F_OK) == 0 ? beside : "libaudio_engineer_test.so";
}

std::string loaded_file(const std::string &stem) {
    struct Search {
        const std::string *stem;
        std::string found;
    } search{&stem, {}};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *s = static_cast<Search *>(data);
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            const size_t slash = name.rfind('/');
            // A prefix comparison on the part after the last slash: "libtinyalsa.so" also finds
            // "libtinyalsa.so.2.0.0". Returning 0 continues the iteration, 1 ends it at the first
            // match.
            if (name.compare(slash == std::string::npos ? 0 : slash + 1, s->stem->size(), *s->stem) != 0)
                return 0;
            char resolved[PATH_MAX];
            s->found = realpath(name.c_str(), resolved) ? resolved : name;
            return 1;
        },
        &search);
    return search.found;
}

std::string file_version(const std::string &file) {
    // For "libx.so.1.0.0" the match is at 4, and the version starts four characters on, at 8.
    const size_t so = file.rfind(".so.");
    return so == std::string::npos ? std::string() : file.substr(so + 4);
}

// What --version prints, from the files the process loaded (the library
// and the tinyalsa it was linked against), not from what aet was built with.
std::string version_text(const Library &library) {
    std::string text;
    const std::string lib = loaded_file("libaudio_engineer_test.so");
    const std::string lib_version = file_version(lib);
    text += "libaudio_engineer_test " + (lib_version.empty() ? "(unversioned)" : lib_version) + ": " +
            (lib.empty() ? library.path() : lib) + "\n";
    const std::string sim = loaded_file("libsimcard.so");
    const std::string real = loaded_file("libtinyalsa.so");
    // A real tinyalsa is reported in preference to the simulated card when both are loaded.
    if (!real.empty()) {
        const std::string v = file_version(real);
        text += "tinyalsa " + (v.empty() ? "(unversioned)" : v) + ": " + real + "\n";
    } else if (!sim.empty()) {
        text += "tinyalsa: the simulated card, " + sim + "\n";
    } else {
        text += "tinyalsa: none loaded\n";
    }
    return text;
}
