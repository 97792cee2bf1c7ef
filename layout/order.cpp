// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
#include "order.hpp"

#include "pages.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace {

// The objects written, then those only read, as make_order() says.
SymbolList data_order(const Touched &touched, const Reached &reached)
{
	// The written objects lead, smallest first, with by_addr breaking ties between equal sizes so
	// the order comes out the same on every run.
	SymbolList order(touched.written.begin(), touched.written.end());
	std::sort(order.begin(), order.end(), [](const Symbol *a, const Symbol *b) {
		return a->size != b->size ? a->size < b->size : by_addr(a, b);
	});
	// Constants that start-up touched and those the reached code names are merged into one set, so
	// a constant named both ways is listed once.
	SymbolSet constants = touched.constants;
	constants.insert(reached.constants.begin(), reached.constants.end());
	// Two groups follow the written objects: writable objects only read, then constants. Each
	// group drops any object that is also written, since it already appears earlier, and is sorted
	// by by_addr on its own.
	const SymbolSet *const only_read[] = {&touched.read, &constants};
	for (auto *group : only_read) {
		SymbolList read;
		for (auto *s : *group)
			if (!touched.written.count(s))
				read.push_back(s);
		std::sort(read.begin(), read.end(), by_addr);
		order.insert(order.end(), read.begin(), read.end());
	}
	return order;
}

// Whether an input section is of the data that greet.ld gathers in .data,
// or of the read-only data it gathers in .rodata.
bool of_data(const InputSection &s)
{
	const std::string &n = s.section;
	// rfind(prefix, 0) can only match at position 0, so this tests for a leading prefix without
	// scanning the rest of the name.
	const auto starts = [&](const char *prefix) { return n.rfind(prefix, 0) == 0; };
	// ".data.rel.ro" names are refused even though they start with ".data.": for
	// ".data.rel.ro.local" both tests match, so the result is false.
	return n == "COMMON" || n == ".data" || n == ".bss" || starts(".bss.") ||
	       (starts(".data.") && !starts(".data.rel.ro"));
}
bool of_read_only(const InputSection &s)
{
	// A name such as ".rodata1" fails both tests, because only ".rodata" itself or a name starting
	// with ".rodata." counts.
	return s.section == ".rodata" || s.section.rfind(".rodata.", 0) == 0;
}

// The patterns of sections, one a line, each in an input section
// description of its own, so that the script's order is the link's.
std::string patterns(const std::vector<const InputSection *> &sections)
{
	std::string list;
	// Each pattern goes on a new line with four spaces of indent, to sit inside the output-section
	// braces that lead_script writes.
	for (auto *s : sections)
		list += "\n    " + script_pattern(*s);
	return list;
}

} // namespace

std::vector<std::string> make_order(const Symbols &symbols, const Variants &variants, const Touched &touched,
				    const Reached &reached, const Placement &placement)
{
	std::vector<std::string> order;
	// The code sequence comes before the data order, and a name is written only where
	// symbols.unique accepts it.
	for (const SymbolList &part :
	     {code_sequence(variants, touched, reached, placement), data_order(touched, reached)})
		for (auto *s : part)
			if (symbols.unique(s->name))
				order.push_back(s->name);
	return order;
}

Gathered gather(const std::vector<InputSection> &sections, const Variants &variants, const Touched &touched,
		const Reached &reached)
{
	Gathered gathered;
	std::set<const InputSection *> taken;
	// How far into each constant's section what start-up reads of it reaches.
	std::map<const InputSection *, uint64_t> read_end;
	// A section is listed only the first time it is taken, so each list keeps the order of first
	// appearance; later takes only widen read_end.
	const auto take = [&](std::vector<const InputSection *> &list, uint64_t addr, uint64_t end,
			      bool (*kind)(const InputSection &)) {
		const InputSection *s = section_at(sections, addr);
		if (!s || !kind(*s) || script_pattern(*s).empty())
			return;
		if (taken.insert(s).second)
			list.push_back(s);
		// read_end holds the furthest byte read, measured from the section's start and clipped to
		// its size, and a new entry starts at 0. For a section at 0x1000 of size 0x100 and an
		// object at 0x10f0 of size 0x40: min(0x1130, 0x1100) - 0x1000 gives 0x100, the whole
		// section.
		read_end[s] = std::max(read_end[s], std::min(end, s->addr + s->size) - s->addr);
	};
	for (auto *s : data_order(touched, reached)) {
		if (touched.written.count(s))
			take(gathered.data_written, s->addr, s->addr + s->size, of_data);
		else if (touched.read.count(s))
			take(gathered.data_read, s->addr, s->addr + s->size, of_data);
		else
			take(gathered.constants, s->addr, s->addr + s->size, of_read_only);
	}
	// Each constant read by bare address counts as one byte, so it marks the section as read at
	// least up to that byte.
	for (const uint64_t addr : touched.constant_reads)
		take(gathered.constants, addr, addr + 1, of_read_only);
	// A variant's own reads are left out, but not its constants, such as
	// a jump table: each variant's file's, whole, whichever runs.
	std::set<std::string> variant_files;
	for (auto *v : variants_of_families_run(variants, touched.executed, reached.by_name))
		if (const InputSection *s = section_at(sections, v->addr))
			variant_files.insert(s->file);
	// A variant file's sections are taken whole, so their read_end equals their size.
	for (auto &s : sections)
		if (variant_files.count(s.file))
			take(gathered.constants, s.addr, s.addr + s.size, of_read_only);
	// A section's ratio is the share of it read from its start. min_element finds the first lowest
	// ratio, and rotate moves that section to the end while the others keep their order. With
	// ratios 1.0, 0.25 and 0.5 the order becomes the first, the third, then the second.
	const auto tail_ratio = [&](const InputSection *s) { return read_end[s] * 1.0 / s->size; };
	const auto shortest_head = std::min_element(gathered.constants.begin(), gathered.constants.end(),
						    [&](auto *a, auto *b) { return tail_ratio(a) < tail_ratio(b); });
	if (shortest_head != gathered.constants.end())
		std::rotate(shortest_head, shortest_head + 1, gathered.constants.end());
	return gathered;
}

std::string lead_script(const Placement &placement, const Gathered &gathered)
{
	std::string script = "/* Written by greet-trace, for the link before greet.ld: the input section\n"
			     "   whose code run starts furthest into it, if any, in front of .init, its\n"
			     "   cold head ending where a window starts; the read-only data and the data\n"
			     "   that start-up touches, gathered at the front of the file. */\n";
	if (!gathered.constants.empty())
		script += "SECTIONS {\n  .rodata.hot : {" + patterns(gathered.constants) +
			  "\n  }\n} INSERT AFTER .rodata.merged;\n";
	// .data.written is aligned to 1 << page_shift bytes, so the written objects start on a page
	// apart from those only read.
	if (!gathered.data_read.empty() || !gathered.data_written.empty())
		script += "SECTIONS {\n  .data.read : {" + patterns(gathered.data_read) +
			  "\n  }\n  .data.written ALIGN(" + std::to_string(uint64_t{1} << page_shift) + ") : {" +
			  patterns(gathered.data_written) + "\n  }\n} INSERT BEFORE .bss.hot;\n";
	if (!placement.lead)
		return script;
	const std::string head = std::to_string(placement.lead_head);
	// ALIGN(. + head, window) - head puts the point head bytes into the lead on a window boundary.
	// For example, with . at 0x1010, head 0x30 and a window of 0x1000, the lead starts at 0x1fd0
	// and its head ends at 0x2000.
	return script + "SECTIONS {\n  .text.lead ALIGN(. + " + head + ", " +
	       std::to_string(uint64_t{1} << window_shift) + ") - " + head + " : { " + script_pattern(*placement.lead) +
	       " } :code\n  greet_lead_end = .;\n} INSERT BEFORE .init;\n";
}
