/*
 * Wipes a byte range with libsodium, skipping null or empty ones.
 */
#include "platform/secret/secret.h"

#include <sodium.h>

namespace quenlor::platform {

void WipeBytes(void* data, size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

}  // namespace quenlor::platform
