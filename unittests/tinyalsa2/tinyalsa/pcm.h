/*
 * Compile-time stand-in for the tinyalsa 2.0 client headers, written from the
 * documented 2.0 declarations. Used only to check that the library's sources
 * compile against that era; nothing links against it.
 */
#ifndef TINYALSA_PCM_H
#define TINYALSA_PCM_H

/* The real header takes these attributes from its attributes.h. */
#if (defined(__GNUC__) || defined(__clang__)) && !defined(ANDROID)
#define AET_TINYALSA2_DEPRECATED __attribute__((deprecated))
#else
#define AET_TINYALSA2_DEPRECATED
#endif
#if defined(__GNUC__) || defined(__clang__)
/* Unlike the deprecated mark, this one does not depend on ANDROID, so a caller that drops the
   result of pcm_readi or pcm_writei is warned on every GCC or Clang build. */
#define AET_TINYALSA2_WARN_UNUSED_RESULT __attribute__((warn_unused_result))
#else
#define AET_TINYALSA2_WARN_UNUSED_RESULT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PCM_OUT 0x00000000
/* Direction is this one bit: PCM_OUT is 0, so playback shows only as the absence of PCM_IN and
   cannot be tested with a mask of its own. */
#define PCM_IN 0x10000000
#define PCM_MMAP 0x00000001
#define PCM_NOIRQ 0x00000002
#define PCM_NORESTART 0x00000004
#define PCM_MONOTONIC 0x00000008
#define PCM_NONBLOCK 0x00000010

struct pcm;
struct pcm_params;

enum pcm_format {
    PCM_FORMAT_INVALID = -1,
    PCM_FORMAT_S16_LE = 0,
    PCM_FORMAT_S32_LE,
    PCM_FORMAT_S8,
    /* 24 significant bits in a 4-byte container, while the 3LE form packs them in 3 bytes. */
    PCM_FORMAT_S24_LE,
    PCM_FORMAT_S24_3LE,
    PCM_FORMAT_S16_BE,
    PCM_FORMAT_S24_BE,
    PCM_FORMAT_S24_3BE,
    PCM_FORMAT_S32_BE,
    PCM_FORMAT_FLOAT_LE,
    PCM_FORMAT_FLOAT_BE,
    PCM_FORMAT_MAX,
};

/* Same names and order as the legacy struct; the last five are wider. */
struct pcm_config {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;
    unsigned int period_count;
    enum pcm_format format;
    /* From here on the fields are unsigned long, so on 64-bit targets a pointer to one of them is
       not a pointer to unsigned int. A caller that leaves the thresholds 0 gets the library's
       defaults. */
    unsigned long start_threshold;
    unsigned long stop_threshold;
    unsigned long silence_threshold;
    unsigned long silence_size;
    unsigned long avail_min;
};

enum pcm_param {
    PCM_PARAM_ACCESS,
    PCM_PARAM_FORMAT,
    PCM_PARAM_SUBFORMAT,
    PCM_PARAM_SAMPLE_BITS,
    PCM_PARAM_FRAME_BITS,
    PCM_PARAM_CHANNELS,
    PCM_PARAM_RATE,
    PCM_PARAM_PERIOD_TIME,
    PCM_PARAM_PERIOD_SIZE,
    PCM_PARAM_PERIOD_BYTES,
    PCM_PARAM_PERIODS,
    PCM_PARAM_BUFFER_TIME,
    PCM_PARAM_BUFFER_SIZE,
    PCM_PARAM_BUFFER_BYTES,
    PCM_PARAM_TICK_TIME,
};

/* A failed open is found with pcm_is_ready, not by comparing the result with null; pcm_get_error
   then has the reason. */
struct pcm *pcm_open(unsigned int card, unsigned int device,
                     unsigned int flags, const struct pcm_config *config);
int pcm_is_ready(const struct pcm *pcm);
const char *pcm_get_error(const struct pcm *pcm);
int pcm_start(struct pcm *pcm);
/* Counts in bytes. */
int pcm_read(struct pcm *pcm, void *data,
             unsigned int count) AET_TINYALSA2_DEPRECATED;
int pcm_write(struct pcm *pcm, const void *data,
              unsigned int count) AET_TINYALSA2_DEPRECATED;
/* Counts in frames; return frames. */
int pcm_readi(struct pcm *pcm, void *data,
              unsigned int frame_count) AET_TINYALSA2_WARN_UNUSED_RESULT;
int pcm_writei(struct pcm *pcm, const void *data,
               unsigned int frame_count) AET_TINYALSA2_WARN_UNUSED_RESULT;
int pcm_close(struct pcm *pcm);
/* Counted in frames, not bytes. */
unsigned int pcm_get_buffer_size(const struct pcm *pcm);
/* A frame is one sample for each channel: with 16-bit stereo, 256 frames are 1024 bytes. */
unsigned int pcm_frames_to_bytes(const struct pcm *pcm, unsigned int frames);
unsigned int pcm_bytes_to_frames(const struct pcm *pcm, unsigned int bytes);
/* Gives the storage width, so PCM_FORMAT_S24_LE counts as 32 bits and PCM_FORMAT_S24_3LE as 24. */
unsigned int pcm_format_to_bits(enum pcm_format format);

/* Needs no open stream. The result is null on failure and otherwise belongs to the caller, who
   releases it with pcm_params_free. */
struct pcm_params *pcm_params_get(unsigned int card, unsigned int device,
                                  unsigned int flags);
unsigned int pcm_params_get_min(const struct pcm_params *params,
                                enum pcm_param param);
unsigned int pcm_params_get_max(const struct pcm_params *params,
                                enum pcm_param param);
void pcm_params_free(struct pcm_params *params);

#ifdef __cplusplus
}
#endif

#endif /* TINYALSA_PCM_H */
