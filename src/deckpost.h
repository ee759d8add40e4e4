// deckpost: after a solver run, print the run's last increment number and
// append to its input deck the post-processing section for every output.
#ifndef DECKPOST_H
#define DECKPOST_H

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Names in the order their arguments came; duplicates and empty names kept.
using NameList = std::vector<std::string>;

/// The text after the first `marker` in each of argv[2] .. argv[argc - 1];
/// arguments without it add nothing. The deck path, argv[1], is never read.
NameList COLLECT_MARKED_ARGUMENTS(std::string_view marker, int argc, const char* const argv[]);

/// What one message-file line sets the count to, or nothing when the line
/// leaves it alone. `line` holds no line feed.
std::optional<std::int32_t> increment_of_line(std::string_view line);

/// The count an open message file sets, read forward in reads of `block`
/// bytes; works on any descriptor.
std::int32_t last_increment_forward(int fd, std::size_t block);

/// The same count, found by reading the `size` bytes of a regular file from
/// the end in blocks of `block` bytes. After a failed read it reads forward.
std::int32_t last_increment_from_end(int fd, std::uint64_t size, std::size_t block);

/// The increment of the last line of `base_name` + ".msg" that sets one,
/// 0 when none does. Prints it as a line on `out`; when the file cannot be
/// opened, prints the open-failure line on `err` instead and returns 0.
std::int32_t READ_INCREMENT_COUNT(const std::string& base_name, std::ostream& out = std::cout,
                                  std::ostream& err = std::cerr);

/// Appends the post-processing section for outputs 1 .. `count` to the deck,
/// holding an exclusive lock on it meanwhile. A count of 2^31 or more (a
/// negative increment) counts as no output. Returns false only when a write
/// to the opened deck failed; the deck is then cut back to its length before
/// the call. SIGHUP, SIGINT or SIGTERM arriving meanwhile cut it back too,
/// and then end the process by that signal. A deck that cannot be opened is
/// reported on `err` and returns true, as nothing was lost.
bool ADD_POST_PROCESSING(const std::string& base_name, const char* deck_path,
                         const std::uint32_t& count, NameList variables, NameList node_sets,
                         std::ostream& err = std::cerr);

/// The line both operations write to `err` when a file will not open.
inline constexpr std::string_view OPEN_ERROR = "Erreur à l'ouverture !";
/// The line written to standard error when output was lost.
inline constexpr std::string_view WRITE_ERROR = "Erreur à l'écriture !";

#endif
