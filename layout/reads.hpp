// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
// What a first run reads of the program's file, from disk, with none of it
// cached: the run of the file its touches reach, and the reads the kernel
// makes for them, by its rules (Linux 6.18's). exec reads the headers with
// the read-ahead that a read of the file's first page starts; then exec's
// own write, zeroing the rest of the last page a writable segment has in
// the file where its memory goes on past it, and each touch of the run, in
// the order first touched, read the file where the page is not cached yet:
// in a mapping of code, the read-ahead from that page on, as far as the
// mapping goes; in any other, the read-ahead around it, half before it, as
// far as the file goes. Each such read is a major fault the run waits for.
#pragma once

#include "elf.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// How far into the file, in bytes from its start, the pages touched reach
// that the file backs.
uint64_t file_span(const Elf &elf, const std::vector<uint64_t> &touched);

// The reads a first run takes, touching the pages touched, in that order,
// at a read-ahead of read_ahead pages.
size_t first_run_reads(const Elf &elf, const std::vector<uint64_t> &touched, uint64_t read_ahead);
