// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
#include "touched.hpp"

#include "pages.hpp"

#include <elf.h>

#include <functional>

namespace {

// Calls changed(addr) for each byte of the writable segments that differs
// between exec and exit.
void each_changed(const Elf &elf, const Run &run, const std::function<void(uint64_t)> &changed)
{
	// Counts writable segments only, so it indexes writable_at_exit, which holds one string per
	// writable segment in segment order; at() throws where fewer were kept.
	size_t i = 0;
	for (auto &s : elf.segments) {
		if (!s.writable())
			continue;
		// Bytes past filesz compare against '\0', the zeros exec fills the rest of memsz with;
		// bytes past memsz or past what the exit copy holds are not compared.
		const std::string_view file = elf.file.substr(s.offset, s.filesz), exit = run.writable_at_exit.at(i++);
		for (size_t j = 0; j < s.memsz && j < exit.size(); j++)
			if ((j < file.size() ? file[j] : '\0') != exit[j])
				changed(s.vaddr + j);
	}
}

} // namespace

Touched record(const Elf &elf, const Symbols &symbols, const Variants &variants, const Run &run)
{
	Touched touched;
	each_step(run, [&](size_t, const Step &step, const Access *first, const Access *last) {
		touched.code_windows.insert(step.rip >> window_shift);
		const Symbol *f = symbols.owner(step.rip);
		if (f && f->code)
			touched.executed.insert(f);
		// The variant's window and its executed mark are already kept by this point; only its
		// accesses are skipped.
		if (f && variants.count(f))
			return;
		for (const Access *a = first; a != last; a++) {
			if (!a->write && elf.in_read_only_segment(a->addr))
				touched.constant_reads.insert(a->addr);
			for (const Symbol *s : symbols.overlapping(a->addr, a->size)) {
				const Segment *segment = elf.segment_at(s->addr);
				// Code symbols, and symbols lying in no segment, are not objects to count.
				if (s->code || !segment)
					continue;
				if (segment->writable())
					(a->write ? touched.written : touched.read).insert(s);
				else if (!a->write && segment->read_only())
					touched.constants.insert(s);
			}
		}
	});
	return touched;
}

std::map<uint64_t, uint64_t> changed_pages(const Elf &elf, const Run &run)
{
	std::map<uint64_t, uint64_t> pages;
	each_changed(elf, run, [&](uint64_t addr) {
		const uint64_t page = addr >> page_shift;
		// Addresses come in ascending order within a segment, so the last changed byte of a page
		// sets its end: changes at page offsets 0x10 and 0x20 leave 0x21.
		pages[page] = addr + 1 - (page << page_shift);
	});
	return pages;
}

// Takes stepped by value and returns it with each object whose bytes changed added to written.
Touched with_changed(Touched stepped, const Elf &elf, const Symbols &symbols, const Run &run)
{
	each_changed(elf, run, [&](uint64_t addr) {
		// Only the symbol owning the changed byte counts, and not code.
		if (const Symbol *sym = symbols.owner(addr); sym && !sym->code)
			stepped.written.insert(sym);
	});
	return stepped;
}
