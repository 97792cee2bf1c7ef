// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
#include "faults.hpp"

#include "pages.hpp"
#include "touched.hpp"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

namespace {

// The pages of one page table, the lowest level, that fault-around stays
// within, and of a window.
constexpr uint64_t table_pages = 512, window_pages = uint64_t{1} << (window_shift - page_shift);
// How the kernel's own names for mappings read, and the system calls' names.
const char *const part_names[] = {"read-only", "code", "relro", "data", "heap", "stack", "vdso"};
const std::pair<long, const char *> syscall_names[] = {
#include "syscall_names.inc"
};

// How a page is mapped: from the file or as the shared zero page, which a
// write must copy, or as the process's own.
enum class Mapped { shared, own };
using PageState = std::map<uint64_t, Mapped>;

PageState state_of(const std::vector<Mapping> &table)
{
	PageState state;
	for (auto &m : table)
		for (size_t i = 0; i < m.pages.size(); i++)
			if (const uint64_t e = m.pages[i]; e & page_present)
				state[(m.start >> page_shift) + i] =
					!(e & page_of_file) && (e & page_exclusive) ? Mapped::own : Mapped::shared;
	return state;
}

const Mapping *mapping_at(const std::vector<Mapping> &table, uint64_t page)
{
	for (auto &m : table)
		if (page >= m.start >> page_shift && page < m.end >> page_shift)
			return &m;
	return nullptr;
}

// Whether a page lies in RELRO.
bool in_relro(const Elf &elf, uint64_t page)
{
	return std::any_of(elf.segments.begin(), elf.segments.end(), [&](const Segment &s) {
		return s.type == PT_GNU_RELRO && ((page + 1) << page_shift) > s.vaddr &&
		       (page << page_shift) < s.vaddr + s.memsz;
	});
}

// The part a page lies in: the program's segment's, else its mapping's at
// exit, by the name the kernel gives its own mappings in brackets.
std::pair<Part, std::string> part_of(const Elf &elf, const Run &run, uint64_t page)
{
	if (const Segment *s = elf.segment_at(page << page_shift))
		return {!s->writable()        ? (s->flags & PF_X ? Part::code : Part::read_only)
			: in_relro(elf, page) ? Part::relro
					      : Part::data,
			""};
	const Mapping *m = mapping_at(run.mappings, page);
	std::string name = m ? m->name : "";
	if (name.size() > 2 && name.front() == '[' && name.back() == ']')
		name = name.substr(1, name.size() - 2);
	for (int p = static_cast<int>(Part::heap); p < static_cast<int>(Part::other); p++)
		if (name == part_names[p])
			return {static_cast<Part>(p), ""};
	return {Part::other, name.empty() ? "anonymous" : name};
}

// The pages the kernel touched while it acted for the program, as the page
// table before and after says: each that it mapped, or made the process's own.
std::vector<std::pair<uint64_t, Kind>> kernel_touches(const KernelStep &k)
{
	const PageState before = state_of(k.before), after = state_of(k.after);
	std::vector<std::pair<uint64_t, Kind>> touched;
	for (auto &[page, mapped] : after) {
		const auto was = before.find(page);
		if (was == before.end() || was->second != mapped)
			touched.emplace_back(page, mapped == Mapped::own ? Kind::write : Kind::read);
	}
	return touched;
}

// The replay's state and its rules: the page table as the faults so far
// have left it, and the mappings as the kernel last left them.
struct Replayer {
	const Elf &elf;
	const Run &run;
	const std::vector<Mapping> *layout;
	PageState state;
	std::vector<Fault> faults;
	std::set<uint64_t> seen;
	std::vector<Touch> touched;

	// A touch by what by says took it. The kernel's are the pages it mapped
	// around a system call, the window of each fault among them: only those
	// that fault count as touched.
	void touch(uint64_t page, Kind kind, Fault by)
	{
		const bool by_kernel = by.syscall >= 0 || by.signal;
		const auto first_touch = [&] {
			if (seen.insert(page).second)
				touched.push_back({page, by_kernel});
		};
		if (!by_kernel)
			first_touch();
		const auto it = state.find(page);
		if (it != state.end() && (kind != Kind::write || it->second == Mapped::own))
			return;
		first_touch();
		std::tie(by.part, by.mapping) = part_of(elf, run, page);
		by.page = page;
		by.kind = kind;
		faults.push_back(by);
		const Mapping *m = mapping_at(*layout, page);
		if (kind == Kind::write || !m || m->name.empty() || m->name[0] != '/') {
			state[page] = kind == Kind::write ? Mapped::own : Mapped::shared;
			return;
		}
		const uint64_t table = page / table_pages * table_pages;
		const uint64_t from = std::max({page / window_pages * window_pages, m->start >> page_shift, table});
		const uint64_t to = std::min({from + window_pages, table + table_pages, m->end >> page_shift});
		for (uint64_t p = from; p < to; p++)
			state.emplace(p, Mapped::shared);
	}

	// Each page of [addr, addr + size), in the order the access goes.
	void touch_range(uint64_t addr, uint64_t size, Kind kind, const Fault &by)
	{
		for (uint64_t p = addr >> page_shift; p <= (addr + std::max<uint64_t>(size, 1) - 1) >> page_shift; p++)
			touch(p, kind, by);
	}
};

} // namespace

Replay replay(const Elf &elf, const Run &run)
{
	Replayer r{elf, run, &run.at_exec, state_of(run.at_exec), {}, {}, {}};
	auto kernel = run.by_kernel.begin();
	// What the kernel did for the program once the run had taken steps.
	const auto kernel_acts = [&](size_t steps) {
		for (; kernel != run.by_kernel.end() && kernel->steps == steps; ++kernel) {
			r.layout = &kernel->after;
			Fault by;
			by.rip = steps ? run.steps[steps - 1].rip : 0;
			by.syscall = kernel->syscall;
			by.signal = kernel->signal;
			for (auto &[page, kind] : kernel_touches(*kernel))
				r.touch(page, kind, by);
		}
	};
	kernel_acts(0);
	each_step(run, [&](size_t i, const Step &step, const Access *first, const Access *last) {
		Fault by;
		by.rip = step.rip;
		r.touch_range(step.rip, step.length, Kind::fetch, by);
		// Its reads first, then its writes; a read-modify-write is a write.
		for (const bool writes : {false, true})
			for (const Access *a = first; a != last; a++)
				if (a->write == writes)
					r.touch_range(a->addr, a->size, writes ? Kind::write : Kind::read, by);
		kernel_acts(i + 1);
	});
	Replay result{std::move(r.faults), {}, std::move(r.touched)};
	const PageState at_exit = state_of(run.mappings);
	for (auto &[page, mapped] : r.state)
		if (const auto e = at_exit.find(page); e == at_exit.end() || e->second != mapped)
			result.unlike_exit.push_back(page);
	for (auto &[page, mapped] : at_exit)
		if (!r.state.count(page))
			result.unlike_exit.push_back(page);
	std::sort(result.unlike_exit.begin(), result.unlike_exit.end());
	return result;
}

KernelSettings settings_of(const std::string &fault_around, const std::string &enabled,
			   const std::vector<std::pair<std::string, std::string>> &sizes)
{
	// The setting chosen of those a line offers: "always [inherit] never".
	const auto chosen = [](const std::string &line) {
		const size_t from = line.find('['), to = line.find(']');
		return from < to && to != std::string::npos ? line.substr(from + 1, to - from - 1) : "";
	};
	KernelSettings settings;
	settings.fault_around = std::strtoull(fault_around.c_str(), nullptr, 10);
	const bool always = chosen(enabled) == "always";
	for (auto &[folder, line] : sizes) {
		unsigned long kib = 0;
		char end = 0;
		const std::string set = chosen(line);
		// A folio as large as a page table needs a range as large and aligned, which start-up has not.
		if (std::sscanf(folder.c_str(), "hugepages-%lukB%c", &kib, &end) == 1 &&
		    kib < (table_pages << page_shift) >> 10 && (set == "always" || (set == "inherit" && always)))
			settings.anonymous_folios.push_back(uint64_t{kib} << 10);
	}
	std::sort(settings.anonymous_folios.begin(), settings.anonymous_folios.end());
	return settings;
}

std::vector<std::string> unmodelled(const KernelSettings &settings)
{
	const std::string why = ", a setting the replay does not model";
	std::vector<std::string> lines;
	if (settings.fault_around && settings.fault_around != window_pages << page_shift)
		lines.push_back("the kernel's fault-around maps " + std::to_string(settings.fault_around) +
				" bytes (debugfs's fault_around_bytes), not the 64 KiB window the replay maps" + why);
	if (!settings.anonymous_folios.empty())
		lines.push_back("the kernel maps anonymous memory in folios of up to " +
				std::to_string(settings.anonymous_folios.back() >> 10) +
				" KiB (/sys/kernel/mm/transparent_hugepage), not a page a fault" + why);
	return lines;
}

std::vector<std::string> unlike_the_kernel(const Replay &replayed, uint64_t kernel_faults,
					   const KernelSettings &settings)
{
	std::vector<std::string> lines;
	if (replayed.faults.size() != kernel_faults)
		lines.push_back("the replay takes " + std::to_string(replayed.faults.size()) +
				" faults where the kernel counted " + std::to_string(kernel_faults));
	if (!replayed.unlike_exit.empty()) {
		char first[32];
		std::snprintf(first, sizeof first, "%#lx",
			      static_cast<unsigned long>(replayed.unlike_exit[0] << page_shift));
		lines.push_back("the replay leaves " + std::to_string(replayed.unlike_exit.size()) +
				" pages otherwise than the page table at exit has them, the first at " + first);
	}
	if (!lines.empty())
		for (auto &line : unmodelled(settings))
			lines.push_back(line);
	return lines;
}

FaultCounts faults_by_part(const std::vector<Fault> &faults)
{
	FaultCounts parts;
	for (const char *name : part_names)
		parts.emplace_back(name, 0);
	std::map<std::string, size_t> others;
	for (auto &f : faults) {
		if (f.part == Part::other)
			others[f.mapping]++;
		else
			parts[static_cast<size_t>(f.part)].second++;
	}
	parts.insert(parts.end(), others.begin(), others.end());
	return parts;
}

std::string describe(const Fault &fault, const Symbols &symbols)
{
	static const char *const kinds[] = {"read", "fetch", "write"};
	std::string where;
	char at[32];
	if (fault.signal) {
		where = "signal " + std::to_string(fault.signal);
	} else if (fault.syscall >= 0) {
		const auto *end = std::end(syscall_names);
		const auto *name =
			std::find_if(std::begin(syscall_names), end, [&](auto &n) { return n.first == fault.syscall; });
		where = name != end ? name->second : "syscall " + std::to_string(fault.syscall);
	} else if (const Symbol *s = symbols.owner(fault.rip)) {
		std::snprintf(at, sizeof at, "+%#lx", static_cast<unsigned long>(fault.rip - s->addr));
		where = s->name + at;
	} else {
		std::snprintf(at, sizeof at, "%#lx", static_cast<unsigned long>(fault.rip));
		where = at;
	}
	std::snprintf(at, sizeof at, " %#lx ", static_cast<unsigned long>(fault.page << page_shift));
	const std::string part = fault.part == Part::other ? fault.mapping : part_names[static_cast<int>(fault.part)];
	return part + at + kinds[static_cast<int>(fault.kind)] + " " + where;
}

std::vector<uint64_t> written_pages(const Elf &elf, const Run &run)
{
	std::vector<uint64_t> written;
	for (auto &m : run.mappings)
		for (size_t i = 0; i < m.pages.size(); i++) {
			const uint64_t addr = m.start + (uint64_t{i} << page_shift), entry = m.pages[i];
			const Segment *s = elf.segment_at(addr);
			if (s && s->writable() && (entry & page_present) && !(entry & page_of_file) &&
			    (entry & page_exclusive))
				written.push_back(addr >> page_shift);
		}
	return written;
}

RelroWrites relro_writes(const Elf &elf, const Run &run, const std::vector<uint64_t> &written)
{
	RelroWrites relro{static_cast<size_t>(std::count_if(written.begin(), written.end(),
							    [&](uint64_t page) { return in_relro(elf, page); })),
			  0};
	for (auto &[page, end] : changed_pages(elf, run))
		relro.fill = in_relro(elf, page) ? end : relro.fill;
	return relro;
}

HeapUse heap_use(const Run &run)
{
	HeapUse heap{0, 0};
	for (auto &m : run.mappings)
		if (m.name == "[heap]")
			heap.pages += static_cast<size_t>(std::count_if(
				m.pages.begin(), m.pages.end(), [](uint64_t e) { return (e & page_present) != 0; }));
	const size_t at = run.heap.find_last_not_of('\0');
	heap.room = run.heap.size() - (at == std::string::npos ? 0 : at + 1);
	return heap;
}
