// Base64 of the runtime: an encoder over two alphabets (standard with '=' padding, and URL-safe
// with '.' padding), the standard-only encoder, and one tolerant decoder that accepts both
// alphabets and both pad characters in one text and returns what it decoded before a fault.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// alphabet: only the low 8 bits count; 0 standard, anything else URL-safe.
std::string base64_encode(const uint8_t* bytes, size_t length, unsigned alphabet);
// base64::decode with line feeds stripped.
std::string base64_decode(const std::string& text);

namespace base64 {

// Standard Base64 (RFC 4648, '=' padding, no line breaks).
std::string encode(const std::string& bytes);
// Decodes groups of four characters. An invalid character (anything outside both alphabets and
// the pads, a pad in a group's first two places, or the end of a text whose length is not a
// multiple of 4) stops decoding with an error line; the bytes decoded so far are returned. With
// strip_newlines, line feeds are removed first (carriage returns are not).
std::string decode(const std::string& text, bool strip_newlines);

}  // namespace base64
