// Symbol visibility for the public C++ API, and the language it needs.
// Everything in the library is hidden by default; only declarations marked
// QUENLOR_API are exported from libquenlor.so.
#ifndef QUENLOR_EXPORT_HPP_
#define QUENLOR_EXPORT_HPP_

// The C++ API needs C++17 or later (every public header includes this one).
#if defined(_MSVC_LANG) ? _MSVC_LANG < 201703L : __cplusplus < 201703L
#error "the Quenlor C++ API needs C++17 or later (for example -std=c++17)"
#endif

#if defined(__GNUC__)
#define QUENLOR_API __attribute__((visibility("default")))
#else
#define QUENLOR_API
#endif

#endif  // QUENLOR_EXPORT_HPP_
