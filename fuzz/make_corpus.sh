#!/bin/sh
# Writes the seed corpus of the wav_reader target (fuzz/corpus/wav_reader/):
# small RIFF/WAVE files, one per chunk layout the reader handles, built
# field by field (little-endian).
set -eu
out="$(cd "$(dirname "$0")" && pwd)/corpus/wav_reader"
mkdir -p "$out"

byte() { printf "\\$(printf '%03o' $(($1 & 255)))"; }
le16() { byte "$1"; byte $(($1 >> 8)); }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
zeros() { i=0; while [ "$i" -lt "$1" ]; do byte 0; i=$((i + 1)); done; }
riff() { printf 'RIFF'; le32 "$1"; printf 'WAVE'; }
chunk() { printf '%s' "$1"; le32 "$2"; }
# fmt body: channels rate bits
fmt_body() { le16 1; le16 "$1"; le32 "$2"; le32 $(($3 / 8 * $1 * $2)); le16 $(($3 / 8 * $1)); le16 "$3"; }
fmt() { chunk 'fmt ' 16; fmt_body "$@"; }

{ riff 44; fmt 2 48000 16; chunk data 8; zeros 8; } > "$out/stereo16"
{ riff 0; chunk 'fmt ' 18; fmt_body 1 96000 16; le16 0; chunk data 4; zeros 4; } > "$out/fmt18"
{ riff 0; fmt 2 44100 16; chunk LIST 26; zeros 26; chunk data 2; zeros 2; } > "$out/list"
{ riff 0; fmt 2 48000 24; chunk junk 3; zeros 3; chunk data 6; zeros 6; } > "$out/odd_chunk"
{ riff 0; fmt 1 8000 16; fmt 3 48000 32; chunk data 0; } > "$out/two_fmt"
{ riff 0; chunk 'fmt ' 14; fmt_body 2 32000 16; chunk data 4; zeros 4; } > "$out/short_fmt"
{ riff 0; chunk data 4; zeros 4; fmt 2 48000 16; } > "$out/data_first"
{ riff 0; fmt 2 48000 16; chunk data 4; zeros 4; chunk LIST 4; zeros 4; } > "$out/after_data"
{ riff 0; fmt 2 48000 16; chunk junk 4294967295; zeros 8; } > "$out/huge_chunk"
{ riff 0; fmt 2 48000 16; } > "$out/no_data"
