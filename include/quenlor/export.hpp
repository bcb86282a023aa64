// Symbol visibility for the public C++ API. Everything in the library is
// hidden by default; only declarations marked QUENLOR_API are exported from
// libquenlor.so.
#ifndef QUENLOR_EXPORT_HPP_
#define QUENLOR_EXPORT_HPP_

#if defined(__GNUC__)
#define QUENLOR_API __attribute__((visibility("default")))
#else
#define QUENLOR_API
#endif

#endif  // QUENLOR_EXPORT_HPP_
