// Owners of the C resources every subsystem acquires: tinyalsa's mixer, PCM
// and parameter handles, stdio files, malloc'd buffers, and the hold of a
// statically initialised mutex.
#pragma once

#include <pthread.h>
#include <tinyalsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct MixerCloser {
    void operator()(mixer *m) const noexcept { mixer_close(m); }
};
struct PcmCloser {
    void operator()(pcm *p) const noexcept { pcm_close(p); }
};
struct ParamsFreer {
    void operator()(pcm_params *p) const noexcept { pcm_params_free(p); }
};
struct FileCloser {
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

using MixerHandle = std::unique_ptr<mixer, MixerCloser>;
using PcmHandle = std::unique_ptr<pcm, PcmCloser>;
using ParamsHandle = std::unique_ptr<pcm_params, ParamsFreer>;
using FileHandle = std::unique_ptr<FILE, FileCloser>;
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Holds `m` for the scope.
class Locked {
public:
    explicit Locked(pthread_mutex_t *m) noexcept : m_(m) { pthread_mutex_lock(m_); }
    ~Locked() { pthread_mutex_unlock(m_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_mutex_t *m_;
};
