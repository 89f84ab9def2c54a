/*
 * Compile-time stand-in for the tinyalsa 2.0 client headers, written from the
 * documented 2.0 declarations. Used only to check that the library's sources
 * compile against that era; nothing links against it.
 */
#ifndef TINYALSA_VERSION_H
#define TINYALSA_VERSION_H

#define TINYALSA_VERSION_MAJOR 2

#endif /* TINYALSA_VERSION_H */
