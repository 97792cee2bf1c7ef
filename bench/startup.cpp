// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
// Start-up cost of greet and its peers: each iteration spawns the floor
// program (a static C program of one write), the limit (two system calls,
// no C library) and the candidate in turn (stdout to /dev/null), so a drift
// in machine load falls on all alike. Reported per run: the candidate's
// median wall time, its ratio to the floor's and to the limit's medians, its
// minor page faults (mean and median) beside theirs, and its user+system
// time, the last two from wait4.
// Every executable's file pages are first dropped from the page cache, so that
// all are read back alike: how a file was written (by a linker, by cp) changes
// how its cached pages are laid out, and that alone moved run times by 10%.
//
// Then a first run, read from disk as after a boot (first_run_...): greet,
// its unordered and plain links and the floor, each one's pages dropped
// before each of its runs, in turn; per candidate, its median wall time,
// that over the floor's median, and the median major faults (reads of the
// file the run waited for) of each. As root on a disk of their own (see
// disk.hpp) at 128 and 512 KiB of read-ahead; otherwise where they are, at
// the read-ahead of the disk that holds them, named in the benchmark's
// name ("unknown" where the file system has none).
//
//   greet_bench [benchmark flags] [extra executables to compare]
#include "disk.hpp"
#include "elf.hpp"

#include <benchmark/benchmark.h>

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Runs of each candidate: warm, and read from disk, which costs more a run.
constexpr int warm_runs = 1500, first_runs = 200;

struct Sample {
	double wall_us, cpu_us, minflt, majflt;
};

Sample spawn_once(const std::vector<char *> &argv, const posix_spawn_file_actions_t *actions)
{
	timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	pid_t pid;
	int status;
	rusage ru;
	if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0 ||
	    wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		std::fprintf(stderr, "greet_bench: %s: did not run and exit 0\n", argv[0]);
		std::exit(1);
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	auto us = [](const timeval &tv) { return tv.tv_sec * 1e6 + static_cast<double>(tv.tv_usec); };
	return {(t1.tv_sec - t0.tv_sec) * 1e6 + (t1.tv_nsec - t0.tv_nsec) / 1e3, us(ru.ru_utime) + us(ru.ru_stime),
		static_cast<double>(ru.ru_minflt), static_cast<double>(ru.ru_majflt)};
}

void drop_pages(const char *path)
{
	try {
		drop_cached_pages(path);
	} catch (const DiskError &e) {
		std::fprintf(stderr, "greet_bench: %s\n", e.what());
		std::exit(1);
	}
}

double median(std::vector<double> v)
{
	std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
	return v[v.size() / 2];
}

// Each program's samples, one a program an iteration, each going first in
// turn so that none always follows another and a drift in the machine's
// load falls on all alike: a field of Sample, over them.
struct Turns {
	std::vector<std::vector<Sample>> samples;
	std::vector<double> of(size_t program, double Sample::*field) const
	{
		std::vector<double> v;
		for (auto &s : samples[program])
			v.push_back(s.*field);
		return v;
	}
};

// Runs the programs in turn for every iteration, the first, the candidate,
// timing it; cold, each one's pages are dropped before each of its runs.
Turns take_turns(benchmark::State &state, std::vector<std::vector<char *>> programs, bool cold)
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	Turns turns{std::vector<std::vector<Sample>>(programs.size())};
	for (auto _ : state) {
		const size_t first = turns.samples[0].size() % programs.size();
		for (size_t k = 0; k < programs.size(); k++) {
			const size_t i = (first + k) % programs.size();
			if (cold)
				drop_pages(programs[i][0]);
			turns.samples[i].push_back(spawn_once(programs[i], &actions));
			if (i == 0)
				state.SetIterationTime(turns.samples[i].back().wall_us / 1e6);
		}
	}
	posix_spawn_file_actions_destroy(&actions);
	return turns;
}

void startup(benchmark::State &state, std::vector<std::string> cmd)
{
	std::vector<char *> argv;
	for (auto &a : cmd)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	// The candidate, then those it is measured against.
	std::vector<std::vector<char *>> programs = {
		argv, {const_cast<char *>(GREET_FLOOR), nullptr}, {const_cast<char *>(GREET_LIMIT), nullptr}};
	for (auto &p : programs)
		drop_pages(p[0]);
	const Turns turns = take_turns(state, programs, false);
	const std::vector<double> wall = turns.of(0, &Sample::wall_us), faults = turns.of(0, &Sample::minflt),
				  floor_faults = turns.of(1, &Sample::minflt);
	const auto mean = [](const std::vector<double> &v) {
		return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
	};
	state.counters["median_us"] = median(wall);
	state.counters["floor_us"] = median(turns.of(1, &Sample::wall_us));
	state.counters["vs_floor"] = median(wall) / median(turns.of(1, &Sample::wall_us));
	state.counters["vs_limit"] = median(wall) / median(turns.of(2, &Sample::wall_us));
	state.counters["minflt"] = mean(faults);
	state.counters["minflt_median"] = median(faults);
	state.counters["floor_minflt"] = mean(floor_faults);
	state.counters["floor_minflt_median"] = median(floor_faults);
	state.counters["limit_minflt"] = mean(turns.of(2, &Sample::minflt));
	state.counters["cpu_us"] = mean(turns.of(0, &Sample::cpu_us));
}

// A first run of the candidate, and of the floor in turn, each read from
// its disk: its pages dropped before each run.
void first_run(benchmark::State &state, const LoopDisk *disk, unsigned long read_ahead, std::string candidate,
	       std::string floor)
{
	if (disk)
		disk->read_ahead(read_ahead);
	const Turns turns = take_turns(state, {{candidate.data(), nullptr}, {floor.data(), nullptr}}, true);
	const std::vector<double> wall = turns.of(0, &Sample::wall_us), floor_wall = turns.of(1, &Sample::wall_us);
	state.counters["median_us"] = median(wall);
	state.counters["floor_us"] = median(floor_wall);
	state.counters["vs_floor"] = median(wall) / median(floor_wall);
	state.counters["majflt"] = median(turns.of(0, &Sample::majflt));
	state.counters["floor_majflt"] = median(turns.of(1, &Sample::majflt));
}

// The read-ahead, in KiB, of the disk that holds path, or -1 where its file
// system has none (no block device, or a partition's disk not found).
long read_ahead_of(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return -1;
	const std::string dev =
		"/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
	for (const char *knob : {"/queue/read_ahead_kb", "/../queue/read_ahead_kb"}) {
		long kib;
		FILE *f = std::fopen((dev + knob).c_str(), "r");
		const bool read = f && std::fscanf(f, "%ld", &kib) == 1;
		if (f)
			std::fclose(f);
		if (read)
			return kib;
	}
	return -1;
}

// A copy of an executable at path, made whole or not at all.
void copy_executable(const std::string &from, const std::string &path)
{
	std::ifstream in(from, std::ios::binary);
	std::ofstream out(path, std::ios::binary);
	out << in.rdbuf();
	out.close();
	if (!in || !out || chmod(path.c_str(), 0755) != 0) {
		std::fprintf(stderr, "greet_bench: cannot copy %s to %s\n", from.c_str(), path.c_str());
		std::exit(1);
	}
}

// The first-run benchmarks of greet and its other links, against the floor:
// as root on a disk of their own, else where they are. The disk is kept
// for the benchmarks to run on.
std::unique_ptr<LoopDisk> register_first_runs()
{
	std::vector<std::pair<std::string, std::string>> programs = {{"floor", GREET_FLOOR}, {"greet", GREET}};
	if (*GREET_UNORDERED)
		programs.push_back({"greet_unordered", GREET_UNORDERED});
	if (*GREET_PLAIN)
		programs.push_back({"greet_plain", GREET_PLAIN});
	std::unique_ptr<LoopDisk> disk;
	std::vector<long> read_aheads = {read_ahead_of(GREET)};
	if (geteuid() == 0) {
		char folder[] = "/tmp/greet-bench-XXXXXX";
		try {
			if (!mkdtemp(folder))
				throw DiskError(std::string(folder) + ": " + std::strerror(errno));
			disk = std::make_unique<LoopDisk>(folder);
			for (auto &p : programs) {
				const std::string copy = disk->mount_point() + "/" + p.first;
				copy_executable(p.second, copy);
				p.second = copy;
			}
			read_aheads = {128, 512};
		} catch (const DiskError &e) {
			std::fprintf(stderr,
				     "greet_bench: no disk of its own (%s), so a first run is read from "
				     "where the programs are\n",
				     e.what());
		}
	}
	for (const long kib : read_aheads)
		for (size_t i = 1; i < programs.size(); i++) {
			const std::string name = "first_run_" +
						 (kib < 0 ? std::string("unknown") : std::to_string(kib)) + "KiB" +
						 (disk ? "" : "_here") + "/" + programs[i].first;
			benchmark::RegisterBenchmark(name.c_str(), first_run, disk.get(),
						     static_cast<unsigned long>(kib), programs[i].second,
						     programs[0].second)
				->UseManualTime()
				->Unit(benchmark::kMicrosecond)
				->Iterations(first_runs);
		}
	return disk;
}

// Whether path is an executable linked statically: an ELF file that asks
// for no program interpreter.
bool static_executable(const char *path)
{
	std::ifstream f(path, std::ios::binary);
	const std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
	try {
		Elf elf = read_elf(bytes);
		return std::none_of(elf.segments.begin(), elf.segments.end(),
				    [](const Segment &s) { return s.type == PT_INTERP; });
	} catch (const ElfError &) {
		return false;
	}
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	std::vector<std::pair<std::string, std::vector<std::string>>> candidates = {
		{"limit", {GREET_LIMIT}},
		{"floor", {GREET_FLOOR}},
		{"greet", {GREET}},
		{"greet_" GREET_OTHER_KIND, {GREET_OTHER}},
		{"echo", {"/bin/echo", "-n", "Hello People"}},
	};
	if (*GREET_UNORDERED)
		candidates.push_back({"greet_unordered", {GREET_UNORDERED}});
	if (*GREET_PLAIN)
		candidates.push_back({"greet_plain", {GREET_PLAIN}});
	// A static binary a user might pick instead, where installed.
	if (static_executable("/bin/busybox"))
		candidates.push_back({"busybox_static_echo", {"/bin/busybox", "echo", "-n", "Hello People"}});
	for (int i = 1; i < argc; i++)
		candidates.push_back({argv[i], {argv[i]}});
	for (auto &[name, cmd] : candidates)
		benchmark::RegisterBenchmark(name.c_str(), startup, cmd)
			->UseManualTime()
			->Unit(benchmark::kMicrosecond)
			->Iterations(warm_runs);
	const std::unique_ptr<LoopDisk> disk = register_first_runs();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
}
