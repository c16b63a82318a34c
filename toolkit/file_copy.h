// A file copy under the sharing and region-lock rules of the record
// files. See docs/utilities.md.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>

namespace kxboard {

// Bytes moved per block by copy_file (15 x 4096).
inline constexpr std::uint16_t kCopyBlock = 61440;

// Copies the file at source to destination and gives the copy the source's
// date and time. Both files are held deny-write while the copy runs; each
// block is region-locked in both while sharing support is installed.
// 0 when every byte was copied and the stamp set; -1 otherwise. A missing
// source, a destination naming the source's own file, or a destination that
// cannot be opened leaves the destination untouched; a failed block leaves
// it holding what was copied before, without the source's date and time.
// A destination that is new or empty is not truncated (see docs).
[[nodiscard]] int copy_file(const char* source, const char* destination);

}  // namespace kxboard
