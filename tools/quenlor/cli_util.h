// Helpers shared by the subcommands of `quenlor`: reading secrets and
// reporting errors.
#ifndef QUENLOR_TOOLS_QUENLOR_CLI_UTIL_H_
#define QUENLOR_TOOLS_QUENLOR_CLI_UTIL_H_

#include <string>
#include <string_view>

namespace quenlor::cli {

// Reads one line from standard input (without its line end). Fails (throws
// std::runtime_error) on end of input before any character.
std::string ReadSecretLine();
// Asks for a password on the terminal without echo; with `confirm`, asks twice
// and fails when the two differ. Throws std::runtime_error when standard input
// is not a terminal.
std::string PromptSecret(std::string_view prompt, bool confirm);
// Reads a password: from standard input with from_stdin, else by prompt.
std::string ReadPassword(bool from_stdin, std::string_view prompt, bool confirm);

// Prints "quenlor: <message>" on standard error and sets the exit status.
void Fail(std::string_view message, int code = 1);

// UTF-8 for the terminal, with control characters (the code unit 0
// included) shown as \uXXXX escapes.
std::string Printable(std::u16string_view text);

// JSON string literal for a UTF-8 text.
std::string JsonQuote(std::string_view utf8);

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_CLI_UTIL_H_
