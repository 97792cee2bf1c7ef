// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
#include "reads.hpp"

#include "pages.hpp"

#include <elf.h>

#include <algorithm>

namespace {

constexpr uint64_t page_size = uint64_t{1} << page_shift;

// The file's page under a page of memory that a loaded segment maps from
// the file, if it does: its first byte's there, or the segment's first.
bool file_page(const Segment &s, uint64_t page, uint64_t &in_file)
{
	const uint64_t from = std::max(page << page_shift, s.vaddr);
	if (s.type != PT_LOAD || from >= s.vaddr + s.filesz || from >= (page + 1) << page_shift)
		return false;
	in_file = (s.offset + from - s.vaddr) >> page_shift;
	return true;
}

// The pages a read of the file's first page reads: the kernel's first
// read-ahead of a file read from its start, four times the page read, or
// twice, or the whole read-ahead, as the read-ahead is large.
uint64_t first_read(uint64_t read_ahead)
{
	constexpr uint64_t quadruple_below = 32, double_below = 4;
	return read_ahead >= quadruple_below ? 4 : read_ahead >= double_below ? 2 : std::max<uint64_t>(read_ahead, 1);
}

} // namespace

uint64_t file_span(const Elf &elf, const std::vector<uint64_t> &touched)
{
	uint64_t span = 0, in_file;
	for (const uint64_t page : touched)
		for (auto &s : elf.segments)
			if (file_page(s, page, in_file))
				span = std::max(span, (in_file + 1) << page_shift);
	return span;
}

size_t first_run_reads(const Elf &elf, const std::vector<uint64_t> &touched, uint64_t read_ahead)
{
	const uint64_t file_pages = (elf.file.size() + page_size - 1) >> page_shift;
	std::vector<bool> cached(file_pages);
	const auto read = [&](uint64_t from, uint64_t to) {
		std::fill(cached.begin() + std::min(from, file_pages), cached.begin() + std::min(to, file_pages), true);
	};
	size_t reads = 0;
	const auto fault = [&](const Segment &s, uint64_t in_file) {
		if (in_file >= file_pages || cached[in_file])
			return;
		reads++;
		if (s.flags & PF_X) {
			read(in_file,
			     std::min(in_file + read_ahead, (s.offset + s.filesz + page_size - 1) >> page_shift));
		} else {
			const uint64_t from = in_file - std::min(in_file, read_ahead / 2);
			read(from, from + read_ahead);
		}
	};
	read(0, first_read(read_ahead));
	for (auto &s : elf.segments)
		if (s.type == PT_LOAD && s.writable() && s.memsz > s.filesz && (s.vaddr + s.filesz) % page_size)
			fault(s, (s.offset + s.filesz) >> page_shift);
	uint64_t in_file;
	for (const uint64_t page : touched)
		for (auto &s : elf.segments)
			if (file_page(s, page, in_file))
				fault(s, in_file);
	return reads;
}
