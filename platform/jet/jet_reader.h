// The reader child of ReadJetTable (jet_file.h) and its parent, as every
// backend has them: what the child asks of libmdb and sends, and how the
// parent takes the answer apart and judges how the child ended. The
// backends start and confine the child and carry the bytes between them.
//
// The child sends records over a pipe: a tag byte, a 32-bit little-endian
// length and the payload. 'T' carries the table definition, 'R' one row's
// bytes, 'E' the library's failure in words, 'D' the end. The parent accepts
// the result only when the child ended normally after 'D'; every check on
// what it sent happens in the parent.
#ifndef QUENLOR_PLATFORM_JET_JET_READER_H_
#define QUENLOR_PLATFORM_JET_JET_READER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/jet/jet_file.h"
// After the C++ headers: Debian's mdbtools.h includes glib.h, whose C++
// parts would otherwise be declared within its extern "C".
#include <mdbtools.h>

namespace quenlor::jet::reader {

// The child's exit statuses besides 0 (the table was sent whole).
inline constexpr int kLibraryFailed = 2;      // after an 'E' record
inline constexpr int kSendFailed = 3;         // the pipe broke
inline constexpr int kConfinementFailed = 4;  // nothing was read

// A reader that has not finished by then is looping on a damaged file.
inline constexpr unsigned kReaderSeconds = 120;

// One record as it goes on the pipe.
std::string Record(char tag, std::string_view payload);

// Child: finds `table_name` in the open file (ignoring ASCII case) and
// sends its definition, its rows and 'D', or 'E' with the reason, through
// `send` (which ends the process when the pipe breaks). Returns the exit
// status for the child: 0 or kLibraryFailed.
int ServeTable(MdbHandle* mdb, std::string_view table_name, const std::function<void(std::string_view)>& send);

// Parent: the most the child may send for a file of `file_size` bytes
// (each row is at most a page and costs 5 bytes of framing).
size_t AnswerLimit(size_t file_size);

// Parent: how the child ended. `stopped` describes a child that the system
// stopped (a signal, a limit), as the words after "the Jet library stopped";
// it is empty when the child exited by itself, with `exit_status`.
struct Ending {
  std::string stopped;
  long exit_status = 0;
};

// Parent: takes apart everything the child sent into `table` and judges it
// with how the child ended. Raises quenlor::Error with the administrator's
// words unless the child sent the table whole and exited with status 0.
void AcceptAnswer(std::string_view answer, const Ending& ending, std::string_view table_name, Table& table);

}  // namespace quenlor::jet::reader

#endif  // QUENLOR_PLATFORM_JET_JET_READER_H_
