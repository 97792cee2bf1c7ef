// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
// What a first run reads of the program's file from disk, none of it
// cached: the run of the file its touches reach, and the reads the kernel
// makes for them, by its rules (Linux 6.18's), as the file's read-ahead
// state drives them:
//   - exec reads the headers, with the read-ahead a read of the file's
//     first page starts: four pages (fewer at under 128 KiB of read-ahead),
//     the second marked;
//   - exec's own write, zeroing the rest of the last page a writable
//     segment has in the file where its memory goes on past it, then each
//     touch of the run, in the order first touched, of a page not cached
//     reads the file and is a major fault: in a mapping of code, the
//     read-ahead from that page on, as far as the mapping goes; in any
//     other, the read-ahead around it, half before it, as far as the file
//     goes, the page a quarter of it before its end marked;
//   - a touch of a marked page reads the next window on, without waiting
//     for it (the kernel's own touch, which it takes again once the read is
//     under way, is a major fault all the same): right after the last
//     window where the mark is that window's, ramped up, else from the next
//     page not cached; its first page marked.
#pragma once

#include "elf.hpp"
#include "faults.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// How far into the file, in bytes from its start, the pages touched reach
// that the file backs.
uint64_t file_span(const Elf &elf, const std::vector<Touch> &touched);

// The major faults a first run takes, touching the pages touched, in that
// order, at a read-ahead of read_ahead pages.
size_t first_run_reads(const Elf &elf, const std::vector<Touch> &touched, uint64_t read_ahead);
