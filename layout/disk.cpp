// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
#include "disk.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Enough for greet and what it is measured against, a few MiB each.
constexpr off_t disk_size = off_t{64} << 20;

// Throws DiskError with strerror(errno) appended, so it must be called straight after the failing
// call, before anything else can change errno.
[[noreturn]] void fail(const std::string &what)
{
	throw DiskError(what + ": " + std::strerror(errno));
}

// Runs a command found on PATH and returns the first line it prints;
// throws where it does not exit 0.
std::string run(std::vector<std::string> args)
{
	int out[2];
	// O_CLOEXEC keeps both ends out of the child except the write end duplicated onto its stdout,
	// so read below sees end of file once the child exits.
	if (pipe2(out, O_CLOEXEC) != 0)
		fail("pipe");
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	// The parent's write end must be closed, or read would never see end of file.
	close(out[1]);
	std::string text;
	char buf[512];
	// Reads until end of file, retrying on EINTR and stopping on any other error; skipped entirely
	// if the spawn failed.
	for (ssize_t n; error == 0 && (n = read(out[0], buf, sizeof buf)) != 0;)
		if (n > 0)
			text.append(buf, static_cast<size_t>(n));
		else if (errno != EINTR)
			break;
	close(out[0]);
	int status = 0;
	while (error == 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	if (error != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		throw DiskError(args[0] + (error ? std::string(": ") + std::strerror(error) : " failed"));
	// For example, losetup's "/dev/loop3\n" becomes "/dev/loop3"; output with no newline is
	// returned whole.
	return text.substr(0, text.find('\n'));
}

} // namespace

LoopDisk::LoopDisk(const std::string &in_folder)
    : folder(in_folder), image(in_folder + "/disk.img"), mounted_at(in_folder + "/mnt")
{
	try {
		// O_EXCL refuses an existing image; ftruncate sizes the new one to disk_size.
		const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		if (fd < 0 || ftruncate(fd, disk_size) != 0 || close(fd) != 0)
			fail(image);
		if (mkdir(mounted_at.c_str(), 0755) != 0)
			fail(mounted_at);
		run({"mkfs.ext4", "-q", image});
		device = run({"losetup", "--find", "--show", "--direct-io=on", image});
		run({"mount", device, mounted_at});
		// Set only after mount succeeds, so undo unmounts only what was mounted.
		mounted = true;
	} catch (...) {
		undo();
		throw;
	}
}

LoopDisk::~LoopDisk()
{
	undo();
}

void LoopDisk::undo()
{
	// Errors are swallowed so every later step of the teardown still runs, including from the
	// destructor.
	const auto quietly = [](std::vector<std::string> args) {
		try {
			run(std::move(args));
		} catch (const DiskError &) {
		}
	};
	if (mounted)
		quietly({"umount", mounted_at});
	if (!device.empty())
		quietly({"losetup", "-d", device});
	mounted = false;
	device.clear();
	rmdir(mounted_at.c_str());
	unlink(image.c_str());
	rmdir(folder.c_str());
}

void LoopDisk::read_ahead(unsigned long kib) const
{
	// For example, "/dev/loop3" gives /sys/block/loop3/queue/read_ahead_kb.
	const std::string knob = "/sys/block/" + device.substr(device.rfind('/') + 1) + "/queue/read_ahead_kb";
	FILE *f = std::fopen(knob.c_str(), "w");
	if (!f)
		fail(knob);
	const bool written = std::fprintf(f, "%lu\n", kib) > 0;
	// fprintf buffers, so a write error may surface only at fclose; both results are checked.
	if (std::fclose(f) != 0 || !written)
		fail(knob);
}

void drop_cached_pages(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail(path);
	const int error = fdatasync(fd) != 0 ? errno : posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
	close(fd);
	if (error != 0) {
		errno = error;
		fail(path + ": cannot drop its cached pages");
	}
}
