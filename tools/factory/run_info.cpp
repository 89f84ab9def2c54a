/*
 * Derives a run's id from its start time and serial, claims a folder for it on disk, and records
 * which library and tinyalsa are loaded. Both time texts are in UTC. The build id comes from the
 * library's segments in memory: the process's loaded objects are walked until one resolves to the
 * library's path. Both sides of that comparison are resolved first, so a symbolic link still
 * matches.
 */
#include "factory/run_info.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "card/card.h"
#include "aet/library.h"
#include "kit/wav.h"

namespace factory {
namespace {

// Falls back to the path as given when it cannot be resolved, so callers always have a text to
// compare or report.
std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// Carried through dl_iterate_phdr's void pointer: the path goes in, the id comes out and stays
// empty when no note is found.
struct BuildIdSearch {
    std::string path;  // resolved
    std::string id;
};

// The NT_GNU_BUILD_ID note among the object's loaded PT_NOTE segments.
int find_build_id(dl_phdr_info *info, size_t, void *data) {
    auto *search = static_cast<BuildIdSearch *>(data);
    // Returning 0 moves on to the next object; the main program, which has an empty name, is
    // passed over here.
    if (!info->dlpi_name || !*info->dlpi_name || real_path(info->dlpi_name) != search->path) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        // p_vaddr is relative to the load address, so dlpi_addr must be added to reach the bytes
        // in memory.
        const auto *p = reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr);
        const unsigned char *end = p + ph.p_memsz;
        // Note entries: header, name and descriptor, each padded to 4 bytes.
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, p, sizeof note);
            const unsigned char *name = p + sizeof note;
            const unsigned char *desc = name + ((note.n_namesz + 3) & ~3u);
            const unsigned char *next = desc + ((note.n_descsz + 3) & ~3u);
            // A note whose padded end lies past the segment stops the walk before its name or
            // descriptor is read.
            if (next > end) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                static const char kHex[] = "0123456789abcdef";
                for (unsigned k = 0; k < note.n_descsz; ++k) {
                    search->id += kHex[desc[k] >> 4];
                    search->id += kHex[desc[k] & 0xf];
                }
                return 1;
            }
            p = next;
        }
    }
    // The right object had no such note; a nonzero return still ends the search, as no other
    // object can match.
    return 1;
}

}  // namespace

std::string iso_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string run_id(std::time_t t, const std::string &serial) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    std::string id = text;
    if (serial.empty()) return id;
    std::string word = serial;
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 may be.
    for (char &c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    // Dots pass the loop above, so a serial of dots alone, such as "..", becomes "__" here.
    if (word.find_first_not_of('.') == std::string::npos) word.assign(word.size(), '_');
    return id + "-" + word;
}

bool make_run_folder(const std::string &base, const std::string &id, std::string *folder,
                     std::string *error) {
    if (!make_dirs(base, error)) return false;
    // mkdir is itself the test for a free name, so two runs started in the same second cannot
    // share a folder. The first try is the plain id, then "-2" up to "-999"; an error other than
    // EEXIST ends the tries at once.
    for (int n = 1; n < 1000; ++n) {
        const std::string path = base + "/" + id + (n > 1 ? "-" + std::to_string(n) : "");
        if (mkdir(path.c_str(), 0777) == 0) {
            *folder = path;
            return true;
        }
        if (errno != EEXIST) {
            *error = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    *error = "cannot create a folder for run " + id + " in " + base;
    return false;
}

void describe_library(const Library &library, RunInfo *run) {
    const std::string resolved = real_path(library.path());
    run->library_version = file_version(resolved);
    BuildIdSearch search{resolved, ""};
    dl_iterate_phdr(find_build_id, &search);
    run->library_build_id = search.id;
    std::string error;
    Dl_info info{};
    // dladdr names the object that holds the address pcm_open resolved to. If a step fails, the
    // tinyalsa field is left as it was and the error text is dropped.
    if (void *f = library.symbol("pcm_open", &error); f && dladdr(f, &info) && info.dli_fname)
        run->tinyalsa = real_path(info.dli_fname);
    run->card = card::card_name();
}

}  // namespace factory
