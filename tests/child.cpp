// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
#include "child.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace {

// A run that could not be made or seen has no outcome: the test stops here.
[[noreturn]] void cannot(const char *what)
{
	// Reads errno when it throws, so callers that close descriptors first save and restore it.
	throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// How a child that does what and exits 0 ended, as waitpid gives it.
int ended(const std::function<void()> &what)
{
	// The child ends with _exit(0) after what, so the test process's exit handlers and destructors
	// never run in it.
	pid_t pid = fork();
	if (pid < 0)
		cannot("fork");
	if (pid == 0) {
		what();
		_exit(0);
	}
	int status;
	pid_t reaped;
	// Retries while a signal interrupts the wait; any other failure, or a different pid, throws.
	while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
	}
	if (reaped != pid)
		cannot("waitpid");
	return status;
}

} // namespace

Child start(const std::vector<std::string> &argv, const std::function<void()> &prepare,
	    const std::vector<std::string> &env)
{
	// Pointers into argv and env, which must outlive execve; const_cast because execve takes char
	// *const arrays.
	std::vector<char *> args, envp;
	for (auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	for (auto &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	args.push_back(nullptr);
	envp.push_back(nullptr);

	int out[2], err[2];
	// O_CLOEXEC keeps the pipe ends off the exec'd program; dup2 clears the flag on the copies it
	// makes at 1 and 2.
	if (pipe2(out, O_CLOEXEC) != 0)
		cannot("pipe2");
	if (pipe2(err, O_CLOEXEC) != 0) {
		int saved = errno;
		close(out[0]), close(out[1]);
		errno = saved;
		cannot("pipe2");
	}
	pid_t pid = fork();
	if (pid < 0) {
		int saved = errno;
		for (int fd : {out[0], out[1], err[0], err[1]})
			close(fd);
		errno = saved;
		cannot("fork");
	}
	if (pid == 0) {
		dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		// Ignored dispositions and the signal mask survive exec, so both are reset here rather
		// than inherited from the test process.
		signal(SIGPIPE, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (prepare)
			prepare();
		// args[0] is the path itself, with no PATH search; a failed exec ends the child with
		// status 127.
		execve(args[0], args.data(), envp.data());
		_exit(127);
	}
	// The parent must drop its write ends, or its reads never see end of file once the child
	// closes its own.
	close(out[1]);
	close(err[1]);
	return {pid, out[0], err[0]};
}

Outcome finish(Child c, std::chrono::seconds guard)
{
	using namespace std::chrono;
	Outcome o;
	auto deadline = steady_clock::now() + guard;
	pollfd fds[] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
	std::string *sinks[] = {&o.out, &o.err};
	// open counts the pipes that have not yet reached end of file.
	for (int open = 2; open > 0;) {
		auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
		// The time left is worked out again on each pass; once it reaches 0, no poll runs and
		// ready 0 is taken as the guard running out.
		int ready = left.count() > 0 ? poll(fds, 2, static_cast<int>(left.count())) : 0;
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0)
			cannot("poll");
		if (ready == 0) {
			// Killed before the loop ends, so the waitpid below reaps it rather than waiting on a
			// hung child.
			kill(c.pid, SIGKILL);
			o.ended = "hung";
			break;
		}
		for (int i = 0; i < 2; i++) {
			// poll skips a negative fd; a closed peer sets POLLHUP, and then read returns 0.
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n < 0 && errno == EINTR)
				continue;
			if (n > 0) {
				sinks[i]->append(buf, static_cast<size_t>(n));
			} else {
				// End of file, or a read error other than EINTR, closes that pipe for this loop.
				fds[i].fd = -1;
				open--;
			}
		}
	}
	close(c.out);
	close(c.err);
	int status;
	pid_t reaped;
	while ((reaped = waitpid(c.pid, &status, 0)) < 0 && errno == EINTR) {
	}
	if (reaped != c.pid)
		cannot("waitpid");
	// A child killed as hung keeps "hung" rather than its signal.
	if (o.ended.empty())
		o.ended = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
					    : "signal " + std::to_string(WTERMSIG(status));
	return o;
}

std::string contents(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string temp_file(const std::string &name, const std::string &text)
{
	std::string path = testing::TempDir() + name + "-XXXXXX";
	const int fd = mkstemp(path.data());
	if (fd < 0)
		cannot("mkstemp");
	// A single write, in which any short count fails.
	if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		cannot("write");
	close(fd);
	return path;
}

std::string program_copy(const std::string &program)
{
	std::string path = temp_file("greet-copy", contents(program));
	// mkstemp makes the file 0600; execute permission is needed to run the copy.
	if (chmod(path.c_str(), 0700) != 0)
		cannot("chmod");
	return path;
}

std::string temp_dir(const std::string &name)
{
	std::string path = testing::TempDir() + name + "-XXXXXX";
	if (!mkdtemp(path.data()))
		cannot("mkdtemp");
	return path;
}

std::string ptrace_refused()
{
	// Probed once per test process; the static keeps the answer.
	static const std::string refused = [] {
		const int status = ended([] {
			// A seccomp filter that kills the caller makes the status a signal; a plain refusal
			// exits 1; 0 means tracing is permitted.
			if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
				_exit(1);
		});
		if (WIFSIGNALED(status))
			return "needs ptrace, and asking for it ends a process by signal " +
			       std::to_string(WTERMSIG(status));
		return std::string(WEXITSTATUS(status) ? "needs ptrace, which is not permitted here" : "");
	}();
	return refused;
}

std::string seccomp_refused()
{
	// The probe filters getppid, which the child never calls, so status 0 shows only that the
	// filter installed; filter_calls exits 125 where it cannot.
	static const std::string refused = ended([] { filter_calls({__NR_getppid}); }) == 0
						   ? ""
						   : "needs a seccomp filter, which is not permitted here";
	return refused;
}

void filter_calls(std::initializer_list<int> calls, int fd, int error)
{
	// BPF jump offsets are 8-bit, hence unsigned char.
	const auto count = static_cast<unsigned char>(calls.size());
	sock_filter filter[32];
	unsigned n = 0;
	filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
	// Each call found jumps past the rest and the allow.
	for (int call : calls) {
		// With two calls: n=1 gives past 2 and n=2 gives past 1, both landing on index 4, the
		// entry just past the allow at 3.
		const auto past = static_cast<unsigned char>(count - n + 1);
		filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), past, 0);
	}
	filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	if (fd >= 0) {
		// Loads the first 32 bits of the call's first argument.
		filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args));
		// A match falls through to the kill or errno return; any other fd skips it to the final
		// allow.
		filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1);
	}
	// With error set, the call fails with that errno instead of running; otherwise the whole
	// process is killed.
	filter[n++] = BPF_STMT(BPF_RET | BPF_K,
			       error ? SECCOMP_RET_ERRNO | static_cast<unsigned>(error) : SECCOMP_RET_KILL_PROCESS);
	if (fd >= 0)
		filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	sock_fprog program = {static_cast<unsigned short>(n), filter};
	// PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter; either failure exits
	// 125.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
		_exit(125);
}
