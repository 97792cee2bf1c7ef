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

// The file's cache and read-ahead state as a first run drives it, in pages.
struct ReadAhead {
	const uint64_t max, file_pages;
	std::vector<bool> cached = std::vector<bool>(file_pages), marked = std::vector<bool>(file_pages);
	// The window last read, and how much of it was read ahead of need.
	uint64_t start = 0, size = 0, ahead = 0;
	size_t majors = 0;

	// Reads the window [from, from + count) of what is not cached yet, and
	// marks the page ahead pages before its end, if it reads it.
	void read(uint64_t from, uint64_t count, uint64_t read_ahead_of_need)
	{
		start = from, size = count, ahead = read_ahead_of_need;
		for (uint64_t p = from; p < std::min(from + count, file_pages); p++)
			if (!cached[p]) {
				cached[p] = true;
				marked[p] = ahead && p == from + count - ahead;
			}
	}
	// The size of the window after the last: four times it while it is
	// small, then twice, then the read-ahead.
	uint64_t next_size(uint64_t last) const
	{
		constexpr uint64_t small = 16, large = 2;
		return last < max / small ? 4 * last : last <= max / large ? 2 * last : max;
	}
	void touch(uint64_t p, uint64_t mapping_end, bool code, bool by_kernel);
	void touch_marked(uint64_t p);
};

void ReadAhead::touch(uint64_t p, uint64_t mapping_end, bool code, bool by_kernel)
{
	constexpr uint64_t quarter = 4;
	if (p >= file_pages)
		return;
	if (!cached[p]) {
		majors++;
		if (code) {
			read(p, std::min(p + max, mapping_end) - p, 0);
		} else {
			read(p - std::min(p, max / 2), max, max / quarter);
		}
	} else if (marked[p]) {
		majors += by_kernel;
		touch_marked(p);
	}
}

void ReadAhead::touch_marked(uint64_t p)
{
	marked[p] = false;
	if (p == start + size - ahead) {
		const uint64_t next = std::max(size, next_size(size));
		read(start + size, next, next);
		return;
	}
	uint64_t gap = p + 1;
	while (gap < file_pages && gap <= p + max && cached[gap])
		gap++;
	if (gap - p > max)
		return;
	const uint64_t next = next_size(gap - p + max);
	read(gap, next, next);
}

} // namespace

uint64_t file_span(const Elf &elf, const std::vector<Touch> &touched)
{
	uint64_t span = 0, in_file;
	for (auto &t : touched)
		for (auto &s : elf.segments)
			if (file_page(s, t.page, in_file))
				span = std::max(span, (in_file + 1) << page_shift);
	return span;
}

size_t first_run_reads(const Elf &elf, const std::vector<Touch> &touched, uint64_t read_ahead)
{
	constexpr uint64_t quadruple_from = 32, double_from = 4;
	ReadAhead file{read_ahead, (elf.file.size() + page_size - 1) >> page_shift};
	const uint64_t first = read_ahead >= quadruple_from ? 4 : read_ahead >= double_from ? 2 : read_ahead;
	file.read(0, first, first > 1 ? first - 1 : 0);
	const auto touch = [&](const Segment &s, uint64_t in_file, bool by_kernel) {
		const uint64_t mapping_end = (s.offset >> page_shift) +
					     (s.vaddr + s.memsz + page_size - 1) / page_size - s.vaddr / page_size;
		file.touch(in_file, mapping_end, s.flags & PF_X, by_kernel);
	};
	for (auto &s : elf.segments)
		if (s.type == PT_LOAD && s.writable() && s.memsz > s.filesz && (s.vaddr + s.filesz) % page_size)
			touch(s, (s.offset + s.filesz) >> page_shift, true);
	uint64_t in_file;
	for (auto &t : touched)
		for (auto &s : elf.segments)
			if (file_page(s, t.page, in_file))
				touch(s, in_file, t.by_kernel);
	return file.majors;
}
