// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
// The page faults a run took, one by one, in the order the kernel takes
// them, and what its page table says it wrote. The run's touches, the
// instructions' and the kernel's own for its system calls, are replayed
// through the kernel's rules from the page table the exec left: a read or
// fetch of a page of a file mapping that is not mapped maps the 64 KiB
// window around it (fault-around: from the window's start, or the mapping's
// or the page table's if later, for 16 pages, as far as the mapping and the
// page table go), each write to a page that is not yet the process's own
// costs one, and each first touch of a page of any other mapping costs one,
// and a write after a read one more.
#pragma once

#include "elf.hpp"
#include "run.hpp"
#include "symbols.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The parts of the process a fault is charged to: the program's segments
// (read-only: the headers and read-only data; RELRO by PT_GNU_RELRO; data:
// the rest of the writable segments), the mappings every process has, and
// any other mapping.
enum class Part { read_only, code, relro, data, heap, stack, vdso, other };
enum class Kind { read, fetch, write };

// One fault: the page's part (and name, for another mapping: "anonymous"
// where it has none), the page, the kind of touch, and what took it: the
// instruction at rip, or the kernel in the system call syscall that
// instruction made or in delivering signal.
struct Fault {
	Part part = Part::other;
	std::string mapping;
	uint64_t page = 0;
	Kind kind = Kind::read;
	uint64_t rip = 0;
	long syscall = -1;
	int signal = 0;
};

// A page's first touch, by an instruction or by the kernel.
struct Touch {
	uint64_t page;
	bool by_kernel;
	bool operator==(const Touch &other) const { return page == other.page && by_kernel == other.by_kernel; }
};

// The faults in the order taken; the pages the replay leaves otherwise
// than the page table at exit has them (mapped or not, the file's or the
// process's own copy); and the pages the run touched, in the order first
// touched: each an instruction touched, and each the kernel faulted on for
// it (not the window around).
struct Replay {
	std::vector<Fault> faults;
	std::vector<uint64_t> unlike_exit;
	std::vector<Touch> touched;
};
Replay replay(const Elf &elf, const Run &run);
// The kernel's settings as the files that hold them say: fault_around_bytes
// ("" where debugfs is not there to say), the whole's "enabled" line of
// transparent huge pages ("always [madvise] never"), and each folder's name
// and "enabled" line beside it ("hugepages-64kB").
KernelSettings settings_of(const std::string &fault_around, const std::string &enabled,
			   const std::vector<std::pair<std::string, std::string>> &sizes);
// The kernel's settings the replay does not model, a line each saying "a
// setting the replay does not model": fault-around other than its 64 KiB
// window, anonymous memory in folios larger than a page.
std::vector<std::string> unmodelled(const KernelSettings &settings);
// Where the replay is not the kernel's account of the run, each way it is
// not, in one line each: its count of faults against the kernel's, and the
// pages it leaves otherwise than the page table at exit; then the settings
// it does not model, which may be why; none where it is.
std::vector<std::string> unlike_the_kernel(const Replay &replayed, uint64_t kernel_faults,
					   const KernelSettings &settings);

// The faults of each part, by name: "read-only", "code", "relro", "data",
// "heap", "stack" and "vdso", in this order, then each other mapping's.
using FaultCounts = std::vector<std::pair<std::string, size_t>>;
FaultCounts faults_by_part(const std::vector<Fault> &faults);
// A fault as the report lists it: "PART 0xPAGE KIND WHERE", WHERE the
// instruction's symbol and offset (its address where it lies in none), or
// the system call, or the signal, whose kernel touch it was.
std::string describe(const Fault &fault, const Symbols &symbols);

// The page of each address in the writable segments that the run wrote,
// as the page table has them: a private copy of the file's page, or of
// zeros, that is the process's own.
std::vector<uint64_t> written_pages(const Elf &elf, const Run &run);
// Of those written pages, RELRO's (the writable data made read-only after
// start-up), and how far into the last of its pages whose bytes changed the
// change reaches.
struct RelroWrites {
	size_t pages;
	uint64_t fill;
};
RelroWrites relro_writes(const Elf &elf, const Run &run, const std::vector<uint64_t> &written);

// The heap's pages at exit, as the page table has them, and the room on its
// first region's last page, after its last byte that is not zero, before it
// spills onto another.
struct HeapUse {
	size_t pages;
	uint64_t room;
};
HeapUse heap_use(const Run &run);
