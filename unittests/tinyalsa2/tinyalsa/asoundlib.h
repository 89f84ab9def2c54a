/*
 * Compile-time stand-in for the tinyalsa 2.0 client headers, written from the
 * documented 2.0 declarations. Used only to check that the library's sources
 * compile against that era; nothing links against it.
 */
#ifndef TINYALSA_ASOUNDLIB_H
#define TINYALSA_ASOUNDLIB_H

#include <tinyalsa/mixer.h>
#include <tinyalsa/pcm.h>
#include <tinyalsa/version.h>

#endif /* TINYALSA_ASOUNDLIB_H */
