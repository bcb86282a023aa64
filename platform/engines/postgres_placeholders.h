// The statement text the PostgreSQL engine sends: positional `?`
// parameters rewritten as the server's $1..$n. A pure function; thread-safe.
#ifndef QUENLOR_PLATFORM_ENGINES_POSTGRES_PLACEHOLDERS_H_
#define QUENLOR_PLATFORM_ENGINES_POSTGRES_PLACEHOLDERS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlor::engines {

// Rewrites the positional `?` parameters of a statement as $1..$n, leaving
// alone those inside string literals ('...', E'...', $tag$...$tag$), quoted
// names ("...") and comments. Stores the number of parameters in *count.
std::string TranslatePlaceholders(std::string_view sql, size_t* count);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_POSTGRES_PLACEHOLDERS_H_
