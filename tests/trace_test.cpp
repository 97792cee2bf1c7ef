// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
// The tracer: what its core reads of an instruction's accesses, the order
// it makes of what a run touched, its ptrace run, and what its command line
// says when it cannot trace.
#include "access.hpp"
#include "child.hpp"
#include "faults.hpp"
#include "forecast.hpp"
#include "order.hpp"
#include "place.hpp"
#include "reach.hpp"
#include "reads.hpp"
#include "run.hpp"
#include "touched.hpp"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

bool operator==(const Access &a, const Access &b)
{
	return std::tie(a.addr, a.size, a.read, a.write) == std::tie(b.addr, b.size, b.read, b.write);
}

std::ostream &operator<<(std::ostream &os, const Access &a)
{
	return os << std::hex << "{0x" << a.addr << std::dec << ", " << a.size << (a.read ? ", read" : "")
		  << (a.write ? ", write" : "") << "}";
}

namespace {

const uint64_t rip = 0x401000;

user_regs_struct registers()
{
	user_regs_struct r{};
	r.rax = 0x10, r.rcx = 3, r.rbx = 0x2000, r.rsp = 0x7fff0000fff0, r.rsi = 0x4000, r.rdi = 0x3000;
	r.r12 = 0x5000, r.r13 = 2;
	r.fs_base = 0x70000, r.gs_base = 0x80000;
	return r;
}

// Each instruction's bytes, run at rip with the registers above, and how
// long it is and whether it asks for a system call.
TEST(Access, EachInstructionTouchesWhatItsOperandsName)
{
	EXPECT_EQ(decode("\x0f\x05", rip, registers()).length, 2u);
	EXPECT_TRUE(decode("\x0f\x05", rip, registers()).system_call);
	EXPECT_FALSE(decode("\xcd\x03", rip, registers()).system_call);
	// The xsave family's area, the same for each, holds at least the legacy
	// region, the header and each state the system enables, whatever a
	// vendor's layout of them: AVX's upper halves, AVX-512's registers.
	const uint64_t down = 1u << 10, area = decode("\x0f\xae\x27", rip, registers()).accesses.at(0).size;
	EXPECT_GE(area, 512u + 64u + (__builtin_cpu_supports("avx") ? 256u : 0u) +
				(__builtin_cpu_supports("avx512f") ? 64u + 512u + 1024u : 0u));
	// clang-format off
	const struct {
		const char *what;
		std::string bytes;
		std::vector<Access> touched;
		uint64_t rcx = 3, eflags = 0;
	} cases[] = {
		{"mov rax, [rbx+8]", "\x48\x8b\x43\x08", {{0x2008, 8, true, false}}},
		{"mov [rbx+8], rax", "\x48\x89\x43\x08", {{0x2008, 8, false, true}}},
		{"add [rbx], eax", "\x01\x03", {{0x2000, 4, true, true}}},
		{"lock cmpxchg [rdi], ecx", "\xf0\x0f\xb1\x0f", {{0x3000, 4, true, true}}},
		{"xchg [rbx], eax", "\x87\x03", {{0x2000, 4, true, true}}},
		{"movsb", "\xa4", {{0x3000, 1, false, true}, {0x4000, 1, true, false}}},
		{"rep stosq", "\xf3\x48\xab", {{0x3000, 24, false, true}}},
		{"rep stosq, counting down", "\xf3\x48\xab", {{0x2ff0, 24, false, true}}, 3, down},
		{"rep stosq, a count of 0", "\xf3\x48\xab", {}, 0},
		{"rep stosd, ecx alone with a 32-bit address", "\x67\xf3\xab", {{0x3000, 8, false, true}}, 0x100000002},
		{"rep movsb", "\xf3\xa4", {{0x3000, 3, false, true}, {0x4000, 3, true, false}}},
		{"rep movsb, counting down", "\xf3\xa4", {{0x2ffe, 3, false, true}, {0x3ffe, 3, true, false}}, 3, down},
		{"repne scasb, as far as its data says", "\xf2\xae", {{0x3000, 1, true, false}}, ~0ull},
		{"xsave [rdi]", "\x0f\xae\x27", {{0x3000, area, true, true}}},
		{"xsavec [rdi]", "\x0f\xc7\x27", {{0x3000, area, false, true}}},
		{"xrstor [rdi]", "\x0f\xae\x2f", {{0x3000, area, true, false}}},
		{"mov rax, [rip+0x10]", std::string("\x48\x8b\x05\x10\x00\x00\x00", 7), {{rip + 7 + 0x10, 8, true, false}}},
		{"mov eax, [rbx+rcx*4+0x20]", "\x8b\x44\x8b\x20", {{0x2000 + 3 * 4 + 0x20, 4, true, false}}},
		{"mov eax, [rcx*8+0x1000]", std::string("\x8b\x04\xcd\x00\x10\x00\x00", 7), {{3 * 8 + 0x1000, 4, true, false}}},
		{"mov eax, [rsp+0x10]", "\x8b\x44\x24\x10", {{0x7fff00010000, 4, true, false}}},
		{"mov rax, [r12+r13*2]", "\x4b\x8b\x04\x6c", {{0x5004, 8, true, false}}},
		{"vmovdqu ymm0, [rdi] (VEX)", "\xc5\xfe\x6f\x07", {{0x3000, 32, true, false}}},
		{"vmovdqu [rdi+0x20], ymm1 (VEX)", "\xc5\xfe\x7f\x4f\x20", {{0x3020, 32, false, true}}},
		{"vmovdqu64 [rdi], zmm16 (EVEX)", "\x62\xe1\xfe\x48\x7f\x07", {{0x3000, 64, false, true}}},
		{"mov rax, fs:[0x28]", std::string("\x64\x48\x8b\x04\x25\x28\x00\x00\x00", 9), {{0x70028, 8, true, false}}},
		{"mov dword gs:[rax], 1", std::string("\x65\xc7\x00\x01\x00\x00\x00", 7), {{0x80010, 4, false, true}}},
		{"push rbx", "\x53", {{0x7fff0000ffe8, 8, false, true}}},
		{"pop rbx", "\x5b", {{0x7fff0000fff0, 8, true, false}}},
		{"addr32 call, still on the 64-bit stack", std::string("\x67\xe8\x00\x00\x00\x00", 6), {{0x7fff0000ffe8, 8, false, true}}},
		{"lea rax, [rbx+8]", "\x48\x8d\x43\x08", {}},
		{"nop dword [rax+rax]", std::string("\x0f\x1f\x44\x00\x00", 5), {}},
		{"prefetcht0 [rdi]", "\x0f\x18\x0f", {}},
		{"prefetchw [rdi]", "\x0f\x0d\x0f", {}},
		{"mov eax, ecx", "\x89\xc8", {}},
		{"truncated", "\x48\x8b", {}},
		{"nothing", "", {}},
	};
	// clang-format on
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		user_regs_struct r = registers();
		r.rcx = c.rcx, r.eflags = c.eflags;
		EXPECT_EQ(decode(c.bytes, rip, r).accesses, c.touched);
	}
}

Symbol function(uint64_t addr, const std::string &name, bool local = false)
{
	return {addr, 0x10, name, true, local};
}
Symbol object(uint64_t addr, uint64_t size, const std::string &name)
{
	return {addr, size, name, false};
}

std::vector<std::string> names(const std::set<const Symbol *> &set)
{
	std::vector<std::string> n;
	for (auto *s : set)
		n.push_back(s->name);
	std::sort(n.begin(), n.end());
	return n;
}

TEST(Order, OwnerIsTheSymbolAnAddressLiesIn)
{
	// clang-format off
	const Symbols symbols({function(0x1000, "twice"), function(0x1000, "once"), function(0x2000, "twice"),
			       object(0x3000, 8, "small"), object(0x3008, 8, "next"), object(0x3010, 8, "third"),
			       {0x3100, 0, "sizeless", false}});
	// clang-format on
	EXPECT_EQ(symbols.owner(0x1000)->name, "once") << "a name defined once comes first";
	EXPECT_EQ(symbols.owner(0x100f)->name, "once");
	EXPECT_EQ(symbols.owner(0x1010), nullptr);
	EXPECT_EQ(symbols.owner(0x3007)->name, "small");
	EXPECT_EQ(symbols.owner(0x3018), nullptr);
	EXPECT_EQ(symbols.owner(0x3100), nullptr);
	EXPECT_EQ(symbols.owner(0), nullptr);
	EXPECT_TRUE(symbols.unique("once"));
	EXPECT_FALSE(symbols.unique("twice"));
	const struct {
		uint64_t addr, size;
		std::vector<std::string> overlapped;
	} ranges[] = {
		{0x3004, 0x10, {"small", "next", "third"}},
		{0x3008, 8, {"next"}},
		{0x2ff8, 9, {"small"}},
		{0x2ff8, 8, {}},
		{0x3018, 0x1000, {}},
		{0x1008, ~0ull - 0x1008, {"once", "twice", "small", "next", "third"}},
	};
	for (auto &r : ranges) {
		SCOPED_TRACE(testing::Message() << std::hex << r.addr << "+" << r.size);
		std::vector<std::string> found;
		for (auto *s : symbols.overlapping(r.addr, r.size))
			found.push_back(s->name);
		EXPECT_EQ(found, r.overlapped);
	}
}

// Code by address, every variant of each family run by level, highest first, and address,
// written objects smallest first, then those only read, writable before read-only;
// a name the linker could not tell apart is left out.
TEST(Order, GathersCodeVariantsThenWrittenThenReadData)
{
	// clang-format off
	const Symbols symbols({
		function(0x1200, "later"), function(0x1100, "earlier"), function(0x1300, "twice"),
		function(0x1400, "twice"), function(0x1500, "reached", true), function(0x2000, "memset_avx2"),
		function(0x2100, "memset_sse2"), function(0x2200, "memset_evex"), function(0x2300, "strlen_avx2"),
		function(0x2400, "memcpy_avx"), function(0x2400, "memmove_avx"), function(0x2500, "memmove_sse2"),
		object(0x5000, 64, "big"), object(0x5100, 8, "small"), object(0x5200, 8, "read"),
		object(0x5300, 4, "both"), object(0x400, 16, "constant"),
	});
	auto at = [&](uint64_t addr) { return symbols.owner(addr); };
	const Variants variants = {{at(0x2000), {3, {"memset"}}},	  {at(0x2100), {1, {"memset"}}},
				   {at(0x2200), {4, {"memset"}}},	  {at(0x2300), {3, {"strlen"}}},
				   {at(0x2400), {3, {"memcpy", "memmove"}}}, {at(0x2500), {1, {"memmove"}}}};
	Touched run;
	run.executed = {at(0x1200), at(0x1100), at(0x1300), at(0x2000), at(0x2400)};
	run.written = {at(0x5000), at(0x5100), at(0x5300)};
	run.read = {at(0x5200), at(0x5300)};
	Reached reached;
	reached.functions = {at(0x1500)};
	reached.constants = {at(0x400)};
	EXPECT_EQ(make_order(symbols, variants, run, reached, {}),
		  (std::vector<std::string>{"earlier", "later", "reached", "memset_evex", "memset_avx2", "memcpy_avx",
					    "memset_sse2", "memmove_sse2", "both", "small", "big", "read", "constant"}));
	EXPECT_EQ(families_run(variants, run.executed), (std::map<std::string, std::set<std::string>>{
							{"memcpy", {"memcpy_avx"}},
							{"memmove", {"memcpy_avx"}},
							{"memset", {"memset_avx2"}}}));
	// clang-format on
}

// A link's map gives each input section's extent. A section whose code run
// is a short head goes after the variants, one whose code is reached and
// none run goes last, the one whose code run starts furthest in goes in
// front of .init by the lead script, and a jump stub's level is that of the
// code it lies among.
TEST(Order, PlacesSectionsByTheCodeRunInThem)
{
	// clang-format off
	const std::vector<InputSection> sections = read_map(
		"             VMA              LMA     Size Align Out     In      Symbol\n"
		"            1000             1000     4000    64 .text\n"
		"            1000             1000      100    16         /lib/crt1.o:(.text)\n"
		"            1000             1000        0     1                 _start\n"
		"            1100             1100      c00    16         /lib/libc.a(head.o):(.text)\n"
		"            1d00             1d00     1400    16         /lib/libc.a(tail.o):(.text)\n"
		"            3100             3100      200    16         /lib/libc.a(avx.o):(.text.avx)\n"
		"            3300             3300      d00     1         . = ALIGN ( 0x1000 )\n"
		"            4000             4000      400    16         /lib/libc.a(big.o):(.text)\n"
		"            4400             4400      100    16         /lib/libc.a(other.o):(.text)\n");
	const Symbols symbols({function(0x1000, "start"), function(0x1100, "cold"), function(0x1c00, "hot"),
			       function(0x1d00, "tail"), function(0x1d80, "tail_cold"), function(0x3100, "stub"),
			       function(0x3180, "avx"), function(0x4000, "sse2"), function(0x4200, "big"),
			       function(0x4400, "vendor", true), function(0xfff0, "edge")});
	// clang-format on
	ASSERT_EQ(sections.size(), 6u);
	EXPECT_EQ(sections[1].file + sections[1].section, "/lib/libc.a(head.o).text");
	auto at = [&](uint64_t addr) { return symbols.owner(addr); };
	const Variants variants = level_by_section(
		{{at(0x3100), {1, {"memmove"}}}, {at(0x3180), {3, {"memmove"}}}, {at(0x4000), {1, {"memmove"}}}},
		sections);
	Touched run;
	run.executed = {at(0x1000), at(0x1c00), at(0x1d00), at(0x3100), at(0x4200)};
	Reached reached;
	reached.functions = {at(0x4400)};
	const Placement placement = place(sections, variants, run, reached);
	ASSERT_NE(placement.lead, nullptr);
	EXPECT_NE(lead_script(placement, {})
			  .find(".text.lead ALIGN(. + 2816, 65536) - 2816 : { "
				"/lib/libc.a:head.o(.text) }"),
		  std::string::npos)
		<< lead_script(placement, {});
	EXPECT_EQ(make_order(symbols, variants, run, reached, placement),
		  (std::vector<std::string>{"start", "hot", "big", "stub", "avx", "sse2", "tail", "vendor"}));
	EXPECT_EQ(code_windows_at(1, variants, run, {}).spare, 0x10000u - 0x4210);
	// Without big, the code ends with the level's own variant: sse2 at v1, avx at v3.
	run.executed.erase(at(0x4200));
	EXPECT_EQ(code_windows_at(1, variants, run, {}).spare, 0x10000u - 0x4010);
	EXPECT_EQ(code_windows_at(3, variants, run, {}).spare, 0x10000u - 0x3190);
	// Called by name, avx is no level's pick; code that ends a window spares nothing.
	Reached by_name;
	by_name.by_name = {at(0x3180)};
	EXPECT_EQ(code_windows_at(3, variants, run, by_name).spare, 0x10000u - 0x3110);
	run.executed = {at(0xfff0)};
	EXPECT_EQ(code_windows_at(1, variants, run, {}).spare, 0u);
	EXPECT_THROW(read_map("VMA\n 1000 1000 zz 16 .text\n"), MapError);
}

// Each rule of the placement, a row: sections by address, size and file
// (of .text), the code run and reached, by address and size, and where the
// sections go: unrun, the tails in order, the lead and its cold head, and
// the level the tails go after. Cold means at least 1 KiB; a tail, at least three quarters of
// its section. The last row has variants of levels 4 and 1 after its code:
// its tail goes after level 1's only where the code run takes no window more
// for it, counted from the lead's code run to the tail's.
TEST(Order, PlacesEachSectionByTheRule)
{
	struct Code {
		uint64_t addr, size;
	};
	// clang-format off
	const struct {
		const char *rule;
		std::vector<InputSection> sections;
		std::vector<Code> run, reached;
		std::string placed;
	} rows[] = {
		{"reached and none run: last", {{0x1000, 0x1000, 16, "a.o", ".text"}, {0x2000, 0x1000, 16, "b.o", ".text"}},
		 {{0x1000, 0x1000}}, {{0x2000, 0x100}}, "unrun b.o, after 1"},
		{"a cold tail of three quarters: a tail", {{0x1000, 0x2000, 16, "a.o", ".text"}}, {{0x1000, 0x800}}, {}, "tail a.o, after 1"},
		{"of less: none", {{0x1000, 0x2000, 16, "a.o", ".text"}}, {{0x1000, 0x810}}, {}, "after 1"},
		{"code past the section's end runs to it", {{0x1000, 0x2000, 16, "a.o", ".text"}}, {{0x1000, 0x3000}}, {}, "after 1"},
		{"tails, the shortest first", {{0x1000, 0x2000, 16, "a.o", ".text"}, {0x3000, 0x1000, 16, "b.o", ".text"}},
		 {{0x1000, 0x100}, {0x3000, 0x100}}, {}, "tail b.o, tail a.o, after 1"},
		{"the longest cold head leads, the first of equals",
		 {{0x1000, 0x1000, 16, "a.o", ".text"}, {0x2000, 0x1000, 16, "b.o", ".text"}, {0x3000, 0x1000, 16, "c.o", ".text"}},
		 {{0x1800, 0x800}, {0x2800, 0x800}, {0x3400, 0xc00}}, {}, "lead a.o 2048, after 1"},
		{"a head short of cold: none", {{0x1000, 0x1000, 16, "a.o", ".text"}}, {{0x13f0, 0xc10}}, {}, "after 1"},
		{"a section no script can name: none", {{0x1000, 0x1000, 16, "a b.o", ".text"}}, {{0x1800, 0x800}}, {}, "after 1"},
		{"a tail after level 1 would take a window more",
		 {{0x10000, 0x8000, 16, "a.o", ".text"}, {0x20000, 0x8000, 16, "t.o", ".text"}, {0x40000, 0x2000, 16, "l.o", ".text"},
		  {0x50000, 0x1000, 16, "v4.o", ".text"}, {0x60000, 0x6c00, 16, "v1.o", ".text"}},
		 {{0x10000, 0x8000}, {0x20000, 0x100}, {0x41000, 0x1000}, {0x50000, 0}}, {}, "tail t.o, lead l.o 4096, after 2"},
		{"a variant called by name is placed as code", {{0x60000, 0x6c00, 16, "v1.o", ".text"}}, {{0x60000, 0}}, {{0x60000, 0}},
		 "tail v1.o, after 1"},
	};
	// clang-format on
	for (auto &row : rows) {
		SCOPED_TRACE(row.rule);
		std::vector<Symbol> all = {function(0x50000, "v4"), function(0x60000, "v1")};
		// Code of no size is the variant there; reached, it is called by name.
		for (auto *group : {&row.run, &row.reached})
			for (auto &c : *group)
				if (c.size)
					all.push_back({c.addr, c.size, "f" + std::to_string(c.addr), true, true});
		const Symbols symbols(all);
		const Variants variants = {{symbols.owner(0x50000), {4, {"memmove"}}},
					   {symbols.owner(0x60000), {1, {"memmove"}}}};
		Touched run;
		Reached reached;
		for (auto &c : row.run)
			run.executed.insert(symbols.owner(c.addr));
		for (auto &c : row.reached)
			(c.size ? reached.functions : reached.by_name).insert(symbols.owner(c.addr));
		const Placement p = place(row.sections, variants, run, reached);
		std::string placed;
		for (auto *s : p.unrun)
			placed += "unrun " + s->file + ", ";
		for (auto *s : p.tails)
			placed += "tail " + s->file + ", ";
		if (p.lead || p.lead_head)
			placed += "lead " + (p.lead ? p.lead->file : "") + " " + std::to_string(p.lead_head) + ", ";
		EXPECT_EQ(placed + "after " + std::to_string(p.tails_after), row.placed);
	}
}

// The lead script gathers the sections of what start-up touches: those of
// the data written, then of the data only read (a section with both is
// written), but not RELRO's; those of the read-only data whose objects are
// read or named, or which are read where no object is (a jump table), but
// not merged strings, which no script can name, and every one of a
// variant's file, though unread; the one read least far in, last.
TEST(Order, GathersTheSectionsStartUpTouches)
{
	// clang-format off
	const std::vector<InputSection> sections = read_map(
		"             VMA              LMA     Size Align Out     In      Symbol\n"
		"          200000           200000     2340    32 .rodata\n"
		"          200000           200000      100    32         /lib/libc.a(a.o):(.rodata)\n"
		"          200100           200100       40    32         /lib/libc.a(jt.o):(.rodata)\n"
		"          200140           200140       40     1         <internal>:(.rodata)\n"
		"          200200           200200     2000    32         /lib/libc.a(big.o):(.rodata)\n"
		"          202200           202200       40    32         /lib/libc.a(var.o):(.rodata.sse2)\n"
		"          202300           202300       40    32         /lib/libc.a(cold.o):(.rodata)\n"
		"          300000           300000      100    16 .text\n"
		"          300000           300000      100    16         /lib/libc.a(var.o):(.text.sse2)\n"
		"          400000           400000      100    32 .data.rel.ro\n"
		"          400000           400000      100    32         /lib/libc.a(r.o):(.data.rel.ro)\n"
		"          401000           401000       c0    32 .data\n"
		"          401000           401000       40    32         /lib/libc.a(w.o):(.data)\n"
		"          401040           401040       40    32         /lib/libc.a(both.o):(.bss)\n"
		"          401080           401080       40    32         /lib/libc.a(r.o):(.data.rel)\n");
	const Symbols symbols({object(0x200000, 0x100, "K"), object(0x200200, 8, "B"), function(0x300000, "memcpy_sse2"),
			       object(0x400000, 8, "R"), object(0x401000, 8, "W"), object(0x401040, 8, "R2"),
			       object(0x401048, 8, "W2"), object(0x401080, 8, "R3")});
	// clang-format on
	auto at = [&](uint64_t addr) { return symbols.owner(addr); };
	const Variants variants = level_by_section({{at(0x300000), {1, {"memcpy"}}}}, sections);
	Touched run;
	run.executed = {at(0x300000)};
	run.written = {at(0x400000), at(0x401000), at(0x401048)};
	run.read = {at(0x401040), at(0x401080)};
	run.constants = {at(0x200000), at(0x200200)};
	run.constant_reads = {0x200108, 0x200150, 0x200208};
	EXPECT_EQ(lead_script({}, gather(sections, variants, run, {})),
		  "/* Written by greet-trace, for the link before greet.ld: the input section\n"
		  "   whose code run starts furthest into it, if any, in front of .init, its\n"
		  "   cold head ending where a window starts; the read-only data and the data\n"
		  "   that start-up touches, gathered at the front of the file. */\n"
		  "SECTIONS {\n  .rodata.hot : {\n    /lib/libc.a:a.o(.rodata)\n    /lib/libc.a:jt.o(.rodata)\n"
		  "    /lib/libc.a:var.o(.rodata.sse2)\n    /lib/libc.a:big.o(.rodata)\n  }\n} INSERT AFTER "
		  ".rodata.merged;\n"
		  "SECTIONS {\n  .data.read : {\n    /lib/libc.a:r.o(.data.rel)\n  }\n"
		  "  .data.written ALIGN(4096) : {\n    /lib/libc.a:w.o(.data)\n    /lib/libc.a:both.o(.bss)\n  }\n"
		  "} INSERT BEFORE .bss.hot;\n");
}

// Two resolvers, as the IRELATIVE relocations give them: each names its
// variants by address, whatever they are called, and a variant's level is
// what its code needs; what a resolver reads or calls is none of them, nor
// an address inside a function; an address inside one is no resolver.
TEST(Order, VariantsAreWhatEachResolverNames)
{
	std::string file(0x100, '\xcc');
	auto put = [&](uint64_t at, const std::string &code) { file.replace(at, code.size(), code); };
	// lea rax, [A]; lea rdx, [B]; mov eax, [D]; call helper
	// clang-format off
	put(0x00, std::string("\x48\x8d\x05\x19\x00\x00\x00" "\x48\x8d\x15\x22\x00\x00\x00"
			      "\x8b\x05\xec\x0f\x00\x00" "\xe8\x35\x00\x00\x00", 25));
	// pcmpistri (SSE4.2) in A, whatever its name; an EVEX store in B
	put(0x20, std::string("\x66\x0f\x3a\x63\xca\x1a", 6));
	put(0x30, std::string("\x62\xe1\xfe\x48\x7f\x07", 6));
	// lea rax, [B]; lea rdx, [helper + 1]; and in three, lea rax, [A]
	put(0x60, std::string("\x48\x8d\x05\xc9\xff\xff\xff" "\x48\x8d\x15\xe3\xff\xff\xff" "\xc3", 15));
	put(0x70, std::string("\x48\x8d\x05\xa9\xff\xff\xff" "\xc3", 8));
	Elf elf{file, ET_EXEC, {{PT_LOAD, PF_R | PF_X, 0, 0x1000, 0x100, 0x100}, {PT_LOAD, PF_R, 0, 0x2000, 0x100, 0x100}},
		{},
		{{0x1000, 0x20, "one", true}, function(0x1020, "__strcmp_sse42"), function(0x1030, "__memset_erms"),
		 function(0x1050, "helper"), function(0x1060, "two"), function(0x1070, "three"), object(0x2000, 8, "D")},
		{0x1000, 0x1060, 0x1040, 0x1071}};
	// clang-format on
	const Symbols symbols(elf.symbols);
	std::map<std::string, std::pair<int, std::set<std::string>>> found;
	for (auto &[v, variant] : find_variants(elf, symbols))
		found[v->name] = {variant.level, variant.families};
	EXPECT_EQ(found, (std::map<std::string, std::pair<int, std::set<std::string>>>{
				 {"__strcmp_sse42", {2, {"one"}}}, {"__memset_erms", {4, {"one", "two"}}}}));
}

// f1 names A and calls f2 and the variant g, which runs; f2 names B, calls
// f3 and jumps to h; f3 names C and calls f4; f4 names a writable W and D;
// m, run too, calls k, of another file; v2, a variant of g's family that
// does not run, names E and calls v3, another family's. Down to the depth
// of calls asked, callee_depth unless asked, the functions of their own file
// called are reached, from the code run and every variant of a family run,
// and the variants called by name from code not a variant's, and the
// read-only objects named.
TEST(Order, ReachesWhatCodeAndItsCalleesName)
{
	std::string file(0x100, '\xcc');
	auto put = [&](uint64_t at, const std::string &code) { file.replace(at, code.size(), code); };
	// clang-format off
	put(0x00, std::string("\x8b\x05\xfa\x0f\x00\x00" "\xe8\x05\x00\x00\x00" "\xe8\x20\x00\x00\x00", 16));
	put(0x10, std::string("\x8b\x05\xfa\x0f\x00\x00" "\xe8\x05\x00\x00\x00" "\xeb\x23" "\xc3", 14));
	put(0x20, std::string("\x48\x8d\x05\xf9\x0f\x00\x00" "\xe8\x44\x00\x00\x00" "\xc3", 13));
	put(0x70, std::string("\x48\x8b\x05\x89\x1f\x00\x00" "\x48\x8d\x05\xc2\x0f\x00\x00" "\xc3", 15));
	put(0x40, std::string("\x48\x8d\x05\xf9\x0f\x00\x00" "\xc3", 8));
	put(0x50, std::string("\xe8\x0b\x00\x00\x00" "\xc3", 6));
	put(0x80, std::string("\x48\x8d\x05\xc9\x0f\x00\x00" "\xe8\x04\x00\x00\x00" "\xc3\xc3\xc3\xc3\xc3", 17));
	Elf elf{file, ET_EXEC,
		{{PT_LOAD, PF_R | PF_X, 0, 0x1000, 0x100, 0x100}, {PT_LOAD, PF_R, 0, 0x2000, 0x100, 0x100},
		 {PT_LOAD, PF_R | PF_W, 0, 0x3000, 0x100, 0x100}},
		{},
		{function(0x1000, "f1", true), function(0x1010, "f2", true), function(0x1020, "f3", true),
		 function(0x1030, "g"), function(0x1040, "h", true), function(0x1050, "m", true), function(0x1060, "k"),
		 function(0x1070, "f4", true), function(0x1080, "v2"), function(0x1090, "v3"), object(0x2050, 8, "E"),
		 object(0x2000, 8, "A"), object(0x2010, 8, "B"),
		 object(0x2020, 8, "C"), object(0x2040, 8, "D"), object(0x3000, 8, "W")},
		{}};
	const Symbols symbols(elf.symbols);
	// A depth of -1 asks for none.
	const struct {
		int depth;
		std::vector<std::string> reached, named, by_name;
	} depths[] = {{0, {"v2"}, {"A", "E"}, {}}, {1, {"f2", "v2"}, {"A", "B", "E"}, {"g"}},
		      {2, {"f2", "f3", "v2"}, {"A", "B", "C", "E"}, {"g"}}, {-1, {"f2", "f3", "v2"}, {"A", "B", "C", "E"}, {"g"}},
		      {3, {"f2", "f3", "f4", "v2"}, {"A", "B", "C", "D", "E"}, {"g"}}};
	const Variants variants = {{symbols.owner(0x1030), {1, {"memset"}}}, {symbols.owner(0x1080), {4, {"memset"}}},
				   {symbols.owner(0x1090), {1, {"memcpy"}}}};
	for (auto &row : depths) {
		// clang-format on
		SCOPED_TRACE(row.depth);
		Touched run;
		run.executed = {symbols.owner(0x1000), symbols.owner(0x1030), symbols.owner(0x1050)};
		const Reached reached = row.depth < 0 ? reach(run, elf, symbols, variants)
						      : reach(run, elf, symbols, variants, row.depth);
		EXPECT_EQ(names(reached.functions), row.reached);
		EXPECT_EQ(names(reached.constants), row.named);
		EXPECT_EQ(names(reached.by_name), row.by_name);
	}
}

// A string function's variant loads V; its caller, after the return, stores
// to C, loads R and stores 32 bytes over W1, W2 and W3, loads K and
// stores to K2, read-only: each instruction is judged by the function it
// lies in, and an access by every object it overlaps; a store is no read.
TEST(Order, RecordsWhatEachInstructionTouchedButTheVariants)
{
	// clang-format off
	const Elf elf{"", ET_EXEC, {{PT_LOAD, PF_R | PF_X, 0, 0x1000, 0, 0x40}, {PT_LOAD, PF_R | PF_W, 0, 0x3000, 0, 0x100},
				    {PT_LOAD, PF_R, 0, 0x5000, 0, 0x100}},
		      {},
		      {function(0x1000, "memset_avx2"), {0x1010, 0x20, "caller", true}, object(0x3000, 8, "V"),
		       object(0x3008, 8, "C"), object(0x3010, 8, "R"), object(0x3020, 8, "W1"), object(0x3028, 0x10, "W2"),
		       object(0x3038, 8, "W3"), object(0x3040, 8, "after"), object(0x5000, 8, "K"), object(0x5008, 8, "K2")},
		      {}};
	const Symbols symbols(elf.symbols);
	::Run run;
	run.steps = {{0x1000, 7, 1}, {0x1010, 7, 1}, {0x1017, 7, 1}, {0x101e, 8, 3}};
	run.accesses = {{0x3000, 8, true, false}, {0x3008, 8, false, true}, {0x3010, 8, true, false},
			{0x3020, 32, false, true}, {0x5000, 8, true, false}, {0x5008, 8, false, true}};
	// clang-format on
	const Touched touched = record(elf, symbols, {{symbols.owner(0x1000), {3, {"memset"}}}}, run);
	EXPECT_EQ(names(touched.written), (std::vector<std::string>{"C", "W1", "W2", "W3"}));
	EXPECT_EQ(names(touched.read), std::vector<std::string>{"R"});
	EXPECT_EQ(names(touched.constants), std::vector<std::string>{"K"});
	EXPECT_EQ(touched.constant_reads, std::set<uint64_t>{0x5000});
	EXPECT_EQ(names(touched.executed), (std::vector<std::string>{"caller", "memset_avx2"}));
	EXPECT_EQ(touched.code_windows, std::set<uint64_t>{0});
	// What changed between exec and exit was written too, by whatever wrote it.
	run.writable_at_exit = {std::string(0x100, '\0')};
	run.writable_at_exit[0][0x40] = 1;
	EXPECT_EQ(names(with_changed(touched, elf, symbols, run).written),
		  (std::vector<std::string>{"C", "W1", "W2", "W3", "after"}));
}

// A mapping from start to end named name, its pages absent but those given.
Mapping table(uint64_t start, uint64_t end, const char *name,
	      const std::vector<std::pair<uint64_t, uint64_t>> &present = {})
{
	Mapping m{start, end, name, std::vector<uint64_t>((end - start) >> 12, 0)};
	for (auto &[page, entry] : present)
		m.pages.at(page - (start >> 12)) = entry;
	return m;
}

// The kernel's rules, a run of a few steps each, replayed from one page
// table at exec: read-only data 0x200-0x201, code 0x218-0x237, RELRO
// 0x240-0x241 and data 0x242-0x253 one mapping, until an mprotect splits
// them; the heap, the vDSO; the stack, whose page 0x902 the exec wrote; and
// another file, /q, across a page table's end at 0x400.
TEST(Faults, AreTheKernelsRulesReplayed)
{
	const uint64_t W = page_present | page_exclusive;
	// clang-format off
	const Elf elf{"", ET_EXEC, {{PT_LOAD, PF_R, 0, 0x200000, 0, 0x2000}, {PT_LOAD, PF_R | PF_X, 0, 0x218000, 0, 0x20000},
				    {PT_LOAD, PF_R | PF_W, 0, 0x240000, 0, 0x2000}, {PT_LOAD, PF_R | PF_W, 0, 0x242000, 0, 0x12000},
				    {PT_GNU_RELRO, PF_R, 0, 0x240000, 0, 0x2000}}, {}, {function(0x218000, "f"), function(0x228000, "g")}, {}};
	const std::vector<Mapping> at_exec = {table(0x200000, 0x202000, "/p"), table(0x218000, 0x238000, "/p"), table(0x240000, 0x254000, "/p"),
		table(0x260000, 0x263000, "[heap]"), table(0x7f0000, 0x7f1000, "[vdso]"), table(0x900000, 0x903000, "[stack]", {{0x902, W}}),
		table(0x3fa000, 0x410000, "/q")};
	// After the first step, a system call: readlink writes the stack's next page down, or mprotect splits RELRO from the data.
	std::vector<Mapping> readlink = at_exec, split = at_exec;
	readlink[5] = table(0x900000, 0x903000, "[stack]", {{0x901, W}, {0x902, W}});
	split[2] = table(0x240000, 0x242000, "/p");
	split.push_back(table(0x242000, 0x254000, "/p"));
	const Access read{0x201000, 8, true, false}, written{0x241008, 8, true, true};
	const struct {
		const char *rule;
		std::vector<Step> steps;
		std::vector<Access> accesses;
		long syscall;
		std::vector<Mapping> after;
		std::vector<std::string> faults;
	} rows[] = {
		{"a fetch maps 16 pages from the mapping's start, a later one past them costs one",
		 {{0x218000, 4, 0}, {0x227000, 4, 0}, {0x228000, 4, 0}}, {}, -1, {}, {"code 0x218000 fetch f+0", "code 0x228000 fetch g+0"}},
		{"a step fetches, then reads; a read maps the window",
		 {{0x218000, 4, 2}}, {read, {0x200010, 8, true, false}}, -1, {}, {"code 0x218000 fetch f+0", "read-only 0x201000 read f+0"}},
		{"a step reads, then writes; a write makes the page its own once, a read-modify-write is a write",
		 {{0x218000, 4, 3}, {0x218004, 4, 1}}, {{0x242010, 8, false, true}, {0x242000, 8, true, false}, written, written},
		 -1, {}, {"code 0x218000 fetch f+0", "data 0x242000 read f+0", "data 0x242000 write f+0", "relro 0x241000 write f+0"}},
		{"once mprotect splits RELRO from the data, a window starts at the data",
		 {{0x218000, 4, 0}, {0x218004, 4, 2}}, {{0x243000, 8, true, false}, {0x251000, 8, true, false}}, 10, split,
		 {"code 0x218000 fetch f+0", "data 0x243000 read f+0x4"}},
		{"unsplit, it starts at the window's",
		 {{0x218000, 4, 0}, {0x218004, 4, 2}}, {{0x243000, 8, true, false}, {0x251000, 8, true, false}}, -1, {},
		 {"code 0x218000 fetch f+0", "data 0x243000 read f+0x4", "data 0x251000 read f+0x4"}},
		{"what the exec wrote costs nothing; the kernel's write in a call is found from the page table",
		 {{0x218000, 4, 1}}, {{0x902ff0, 8, false, true}}, 89, readlink, {"code 0x218000 fetch f+0", "stack 0x901000 write readlink"}},
		{"another mapping's page costs one a touch of a new kind",
		 {{0x218000, 4, 3}}, {{0x260100, 8, true, false}, {0x7f0000, 8, true, false}, {0x260100, 0x1000, false, true}}, -1, {},
		 {"code 0x218000 fetch f+0", "heap 0x260000 read f+0", "vdso 0x7f0000 read f+0", "heap 0x260000 write f+0",
		  "heap 0x261000 write f+0"}},
		{"fault-around stops at a page table's end, though the window goes on",
		 {{0x218000, 4, 3}}, {{0x3fb000, 8, true, false}, {0x3ff000, 8, true, false}, {0x400000, 8, true, false}}, -1, {},
		 {"code 0x218000 fetch f+0", "/q 0x3fb000 read f+0", "/q 0x400000 read f+0"}},
	};
	// clang-format on
	const Symbols symbols(elf.symbols);
	for (auto &row : rows) {
		SCOPED_TRACE(row.rule);
		::Run run;
		run.at_exec = run.mappings = at_exec;
		run.steps = row.steps;
		run.accesses = row.accesses;
		if (row.syscall >= 0)
			run.by_kernel = {{1, row.syscall, 0, at_exec, row.after}};
		std::vector<std::string> faults;
		for (auto &f : replay(elf, run).faults)
			faults.push_back(describe(f, symbols));
		EXPECT_EQ(faults, row.faults);
	}
}

// What the replay and the page table at exit say besides the faults: the
// pages first touched, the kernel's among them; the pages it leaves
// otherwise than the table (0x243); the faults by part; the pages written,
// RELRO's and how far into its last; the heap's pages and room; and that a
// run whose steps and accesses disagree is refused.
TEST(Faults, SayWhatTheRunTouchedAndLeft)
{
	// clang-format off
	const uint64_t F = page_present | page_of_file, W = page_present | page_exclusive;
	const Elf elf{"", ET_EXEC, {{PT_LOAD, PF_R | PF_X, 0, 0x218000, 0, 0x1000}, {PT_LOAD, PF_R | PF_W, 0, 0x240000, 0, 0x4000},
				    {PT_GNU_RELRO, PF_R, 0, 0x240000, 0, 0x2000}}, {}, {}, {}};
	::Run run;
	run.at_exec = {table(0x218000, 0x219000, "/p"), table(0x240000, 0x244000, "/p"), table(0x260000, 0x263000, "[heap]"),
		       table(0x900000, 0x901000, "[stack]")};
	run.steps = {{0x218000, 4, 2}};
	run.accesses = {{0x241000, 8, false, true}, {0x260ff8, 16, false, true}};
	run.by_kernel = {{1, 89, 0, run.at_exec, run.at_exec}};
	run.by_kernel[0].after[3].pages[0] = W;
	run.mappings = {table(0x218000, 0x219000, "/p", {{0x218, F}}), table(0x240000, 0x244000, "/p", {{0x241, W}, {0x243, W}}),
			table(0x260000, 0x263000, "[heap]", {{0x260, W}, {0x261, W}}), table(0x900000, 0x901000, "[stack]", {{0x900, W}})};
	const Replay replayed = replay(elf, run);
	EXPECT_EQ(replayed.touched, (std::vector<Touch>{{0x218, false}, {0x241, false}, {0x260, false}, {0x261, false}, {0x900, true}}));
	EXPECT_EQ(replayed.unlike_exit, std::vector<uint64_t>{0x243});
	EXPECT_EQ(faults_by_part(replayed.faults), (FaultCounts{{"read-only", 0}, {"code", 1}, {"relro", 1}, {"data", 0}, {"heap", 2}, {"stack", 1}, {"vdso", 0}}));
	EXPECT_EQ(written_pages(elf, run), (std::vector<uint64_t>{0x241, 0x243}));
	run.writable_at_exit = {std::string(0x4000, '\0')};
	run.writable_at_exit[0][0x1010] = 1;
	const RelroWrites relro = relro_writes(elf, run, written_pages(elf, run));
	run.heap = std::string("heap\0\0\0", 7);
	const HeapUse heap = heap_use(run);
	EXPECT_EQ(std::make_tuple(relro.pages, relro.fill, heap.pages, heap.room), std::make_tuple(size_t{1}, uint64_t{0x11}, size_t{2}, uint64_t{3}));
	// clang-format on
	run.accesses.pop_back();
	EXPECT_THROW(replay(elf, run), TraceError);
}

// Each way the replay is not the kernel's account is one line: its count
// of faults, the pages it leaves otherwise than the page table at exit, and
// where either is, each setting of the kernel's it does not model.
TEST(Faults, SaysEachWayTheReplayIsNotTheKernels)
{
	const std::string
		count = "the replay takes 2 faults where the kernel counted 3",
		pages = "the replay leaves 2 pages otherwise than the page table at exit has them, the first "
			"at 0x7f0000",
		around = "the kernel's fault-around maps 4096 bytes (debugfs's fault_around_bytes), not the 64 "
			 "KiB window the replay maps, a setting the replay does not model",
		folios = "the kernel maps anonymous memory in folios of up to 64 KiB "
			 "(/sys/kernel/mm/transparent_hugepage), not a page a fault, a setting the replay "
			 "does not model";
	const KernelSettings modelled{65536, {}}, other{4096, {16384, 65536}};
	const struct {
		uint64_t kernel_faults;
		std::vector<uint64_t> unlike_exit;
		KernelSettings settings;
		std::vector<std::string> lines;
	} rows[] = {{2, {}, modelled, {}},
		    {3, {}, modelled, {count}},
		    {2, {0x7f0, 0x801}, modelled, {pages}},
		    {3, {0x7f0, 0x801}, modelled, {count, pages}},
		    {2, {}, other, {}},
		    {3, {}, other, {count, around, folios}}};
	for (auto &row : rows) {
		const Replay replayed{std::vector<Fault>(2), row.unlike_exit, {}};
		EXPECT_EQ(unlike_the_kernel(replayed, row.kernel_faults, row.settings), row.lines);
	}
	// As the kernel has them: a debugfs that says, sizes set, inherited under
	// "always", not set, or too large to matter, a folder that is not a size.
	const KernelSettings found = settings_of("4096\n", "[always] madvise never",
						 {{"hugepages-16kB", "always inherit madvise [never]"},
						  {"hugepages-32kB", "[always] inherit never"},
						  {"hugepages-64kB", "always [inherit] never"},
						  {"hugepages-2048kB", "[always] inherit never"},
						  {"hugepages-8kBx", "[always] inherit never"}});
	EXPECT_EQ(found.fault_around, 4096u);
	EXPECT_EQ(found.anonymous_folios, (std::vector<uint64_t>{32768, 65536}));
	EXPECT_EQ(settings_of("", "", {}).fault_around, 0u);
}

// A first run's reads, by the kernel's rules: exec's of the headers (the
// second page marked), then its write zeroing the rest of the data's last
// file page (file page 9), read around; then each touch, in order, of a
// page not yet cached: in the code (file pages 10 to 58), the read-ahead
// from the page on, within the code alone; elsewhere around it, whatever
// mapping the pages are in, a quarter before its end marked. A touch of a
// marked page reads the next window ahead (page 40 is then cached), a major
// fault only where the kernel touched it. The span is where the touched
// file pages end: a page across a segment's start by the file's page under
// that start, a page past a segment's file bytes not at all.
TEST(Reads, FirstRunReadsAsTheKernelDoes)
{
	const std::string file(0x50000, '\0');
	// clang-format off
	const Elf elf{file, ET_EXEC, {{PT_LOAD, PF_R, 0, 0x200000, 0x8000, 0x8000}, {PT_LOAD, PF_R | PF_W, 0x8000, 0x218000, 0x1800, 0x3000},
				      {PT_LOAD, PF_R | PF_X, 0xa1a0, 0x22a1a0, 0x30000, 0x30000}, {PT_LOAD, PF_R, 0x3b000, 0x27b000, 0x5000, 0x5000}}, {}, {}, {}};
	const struct { const char *what; std::vector<uint64_t> pages; bool by_kernel; uint64_t read_ahead; size_t reads; uint64_t span; } rows[] = {
		{"exec's reads alone", {}, false, 4, 1, 0},
		{"read-only data past them, read around", {0x205}, false, 4, 2, 0x6000},
		{"code, read from the page on", {0x22b, 0x22c, 0x22d, 0x22e, 0x22f}, false, 4, 3, 0x10000},
		{"code across the segment's start, on the data's file page", {0x22a}, false, 4, 1, 0xb000},
		{"the zeros past the data's file bytes", {0x21a}, false, 4, 1, 0},
		{"the data's read-around takes in code", {0x22b, 0x23f}, false, 32, 1, 0x20000},
		{"code read no further than its mapping", {0x259, 0x27b}, false, 32, 3, 0x3c000},
		{"what the file does not hold", {0x7f0}, false, 4, 1, 0},
		{"the mark the data's read left, and the next window", {0x238, 0x248}, false, 32, 1, 0x29000},
		{"the mark exec's read left, and the window after what is cached", {0x201, 0x248}, false, 32, 1, 0x29000},
		{"a mark the kernel touches", {0x238}, true, 32, 2, 0x19000},
	};
	// clang-format on
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		std::vector<Touch> touched;
		for (const uint64_t page : row.pages)
			touched.push_back({page, row.by_kernel});
		EXPECT_EQ(first_run_reads(elf, touched, row.read_ahead), row.reads);
		EXPECT_EQ(file_span(elf, touched), row.span);
	}
}

// The run, called as the tracer calls it: a program traced whole gives what
// it ran and wrote, a signal it gets is passed on to it, and what cannot be
// traced whole, or does not end well, is one line; no child is left behind,
// stopped or running, on any path.
TEST(Trace, RunsAProgramWholeOrSaysWhyAndLeavesNoChild)
{
	SKIP_UNLESS_ORDERED();
	const std::string tracee = program_copy(GREET_TRACEE), bytes = contents(tracee);
	const std::string not_executable = temp_file("greet-tracee", bytes);
	const Elf elf = read_elf(bytes);
	const Symbols symbols(elf.symbols);
	const Variants variants = find_variants(elf, symbols);
	const auto handler = std::find_if(elf.symbols.begin(), elf.symbols.end(),
					  [](auto &s) { return s.name == "greet_tracee_caught"; });
	ASSERT_NE(handler, elf.symbols.end());
	std::set<uint64_t> stack_tops;
	const struct {
		std::string program;
		std::vector<std::string> env;
		std::string why; // empty: traced whole
	} cases[] = {
		{tracee, {}, ""},
		{tracee, {"DO=catch"}, ""},
		{tracee, {"DO=fds"}, ""},
		{tracee, {"DO=exit"}, ": exited with status 3"},
		{tracee, {"DO=abort"}, ": ended by signal 6"},
		{tracee, {"DO=trap"}, ": ended by signal 5"},
		{tracee, {"DO=loop"}, ": still running after 200000 instructions, so stopped"},
		{tracee, {"DO=fork"}, ": starts another process, so it cannot be traced whole"},
		{tracee, {"DO=exec"}, ": runs another program, so it cannot be traced whole"},
		{tracee, {"DO=thread"}, ": starts a thread, so it cannot be traced whole"},
		{not_executable, {}, ": Permission denied"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.env));
		try {
			const ::Run run = trace(c.program, c.env, 200'000, elf);
			const Touched touched = record(elf, symbols, variants, run);
			EXPECT_EQ(c.why, "");
			EXPECT_TRUE(std::any_of(touched.executed.begin(), touched.executed.end(),
						[](const Symbol *s) { return s->name == "main"; }));
			EXPECT_FALSE(written_pages(elf, run).empty());
			// The kernel's count, and its page table at exit, are the replay's,
			// where the kernel's settings are those it models.
			const Replay replayed = replay(elf, run);
			if (unmodelled(run.settings).empty()) {
				EXPECT_EQ(replayed.faults.size(), run.kernel_faults);
				EXPECT_EQ(replayed.unlike_exit, std::vector<uint64_t>{});
			}
			// The handler's first instruction is a step; the stack is where every traced run has it.
			EXPECT_EQ(std::any_of(run.steps.begin(), run.steps.end(),
					      [&](const Step &s) { return s.rip == handler->addr; }),
				  c.env == std::vector<std::string>{"DO=catch"});
			stack_tops.insert(std::find_if(run.mappings.begin(), run.mappings.end(), [](auto &m) {
						  return m.name == "[stack]";
					  })->end);
		} catch (const TraceError &e) {
			EXPECT_EQ(e.what(), c.program + c.why);
		}
		EXPECT_EQ(waitpid(-1, nullptr, __WALL | WNOHANG), -1) << "a child is left behind";
	}
	EXPECT_EQ(stack_tops.size(), 1u) << "the traced runs' addresses are randomised";
	unlink(not_executable.c_str());
	unlink(tracee.c_str());
}

// Where ptrace is refused (the tracer is itself traced) or kills its caller,
// the order is empty, dated before what it is made from so that the next
// build traces again, and the build goes on with one line saying so.
TEST(Trace, SaysWhyItCannotTrace)
{
	SKIP_UNLESS_ORDERED();
	if (!*STRACE)
		GTEST_SKIP() << "strace not found";
	const std::string tail = " is empty: greet is linked without its start-up order\n";
	const struct {
		const char *what;
		std::vector<std::string> before;
		std::function<void()> prepare;
		std::string why;
	} cases[] = {
		{"inside a tracer", {STRACE, "-f", "-qq", "-o", "/dev/null"}, {}, "ptrace is not permitted here"},
		{"under a filter that kills",
		 {},
		 [] { filter_calls({__NR_ptrace}); },
		 "ptrace is not permitted here (it ended the child that asked for it by signal 31, Bad system call)"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string path = temp_file("greet-order", "stale\n"),
				  script = temp_file("greet-lead.ld", "stale");
		std::vector<std::string> argv = c.before;
		argv.insert(argv.end(), {GREET_TRACE, "-o", path, "--script", script, GREET});
		// A leak checker, where the tracer has one, needs the ptrace refused here.
		Outcome refused = finish(start(argv, c.prepare, {"ASAN_OPTIONS=detect_leaks=0"}));
		EXPECT_EQ(refused.ended, "exit 0");
		EXPECT_EQ(refused.err, "greet-trace: " + c.why + ", so " + path + tail);
		EXPECT_EQ(contents(path), "");
		EXPECT_EQ(contents(script), lead_script({}, {}));
		struct stat order, tracer;
		ASSERT_EQ(stat(path.c_str(), &order), 0);
		ASSERT_EQ(stat(GREET_TRACE, &tracer), 0);
		EXPECT_LT(order.st_mtime, tracer.st_mtime) << "a build would take the empty order as up to date";
		unlink(path.c_str());
		unlink(script.c_str());
	}
}

// What cannot be loaded, traced or written, or does not end well, a usage
// error and a failure to set up the traced run included, is one line and
// exit 1, and the order and the lead script are left as they were.
TEST(Trace, FailsInOneLineAndLeavesTheOrder)
{
	SKIP_UNLESS_ORDERED();
	// A copy, whose faults the replay knows, as every run that succeeds has them.
	const std::string program = program_copy(GREET_UNORDERED), unordered = contents(program);
	const std::string truncated = temp_file("greet-truncated", unordered.substr(0, 100)), self = "/proc/self/exe";
	const std::string fifo = temp_file("greet-fifo"), folder = temp_dir("greet-folder"), tracee = GREET_TRACEE;
	const std::string map = contents(GREET_UNORDERED_MAP);
	const std::string bad_map =
		temp_file("greet-bad.map", map.substr(0, map.find('\n', map.find('\n') + 1) + 1) + "\t.text\n");
	unlink(fifo.c_str());
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// clang-format off
	const std::string usage = " (usage: greet-trace [-o ORDER] [--script SCRIPT] [--map MAP] [--report] [--steps N] "
				  "PROGRAM [NAME=VALUE ...])";
	const struct {
		std::vector<std::string> args;
		std::string why;
		std::function<void()> prepare = {};
	} cases[] = {
		{{MANPAGE}, std::string(MANPAGE) + ": not an ELF file"},
		{{"/nonexistent/greet"}, "/nonexistent/greet: No such file or directory"},
		{{truncated}, truncated + ": program headers lie past the end of the file"},
		{{"--steps", "0", program}, "--steps: not a count above 0: 0"},
		{{"--steps", "-5", program}, "--steps: not a count above 0: -5"},
		{{GREET_TRACEE, "DO=exit"}, tracee + ": exited with status 3"},
		{{self}, self + ": not a static, position-dependent executable"},
		{{"/dev"}, "/dev: not a regular file"},
		{{"/dev/zero"}, "/dev/zero: not a regular file"},
		{{fifo}, fifo + ": not a regular file"},
		{{"--script", folder, program}, "cannot rename " + folder + ".new to " + folder + ": Is a directory"},
		{{"-o", "/nonexistent/order", program}, "/nonexistent/order.new: No such file or directory"},
		{{"--map", MANPAGE, program}, std::string(MANPAGE) + ": line 1: not the header of a link map"},
		{{"--map", bad_map, program}, bad_map + ": line 3: not a line of a link map"},
		{{"--map", "/dev", program}, "/dev: not a regular file"},
		{{"--frob", program}, "--frob: not an option" + usage},
		{{"--map"}, "--map: needs an argument" + usage},
		{{}, "no PROGRAM to trace" + usage},
		{{"--report", program}, "--report cannot go with -o"},
		{{program}, "personality: Operation not permitted", [] { filter_calls({__NR_personality}, -1, EPERM); }},
		{{program}, "dup2 of /dev/null: Bad file descriptor", [] { filter_calls({__NR_dup2}, -1, EBADF); }},
		// Descriptors 0 to 4, the last two the child's pipe to its tracer, and no more.
		{{program}, "/dev/null: Too many open files", [] { const rlimit five{5, 5}; close_range(3, ~0U, 0); setrlimit(RLIMIT_NOFILE, &five); }},
	};
	// clang-format on
	for (auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		const std::string order = temp_file("greet-order", "stale\n"),
				  script = temp_file("greet-lead.ld", "stale\n");
		std::vector<std::string> argv = {GREET_TRACE, "-o", order, "--script", script};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		Outcome o = finish(start(argv, c.prepare));
		EXPECT_EQ(o.ended, "exit 1");
		EXPECT_EQ(o.err, "greet-trace: " + c.why + "\n");
		EXPECT_EQ(contents(order), "stale\n");
		EXPECT_EQ(contents(script), "stale\n");
		for (size_t i = 1; i + 1 < argv.size(); i++) {
			if (argv[i] == "-o" || argv[i] == "--script") {
				EXPECT_NE(access((argv[i + 1] + ".new").c_str(), F_OK), 0)
					<< argv[i + 1] << ".new is left";
			}
		}
		unlink(order.c_str());
		unlink(script.c_str());
	}
	unlink(fifo.c_str());
	rmdir(folder.c_str());
	unlink(truncated.c_str());
	unlink(bad_map.c_str());
	unlink(program.c_str());
}

} // namespace
