// The scripted platform: every call of platform.h answered from the script
// in `fake` and logged where a test needs to see it.
#include "platform-fake.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The one script every fake call reads and logs into; tests start from fake_reset.
fake_platform fake;

void
fake_reset(void)
{
	// Value-initializing a fresh fake_platform empties every container, zeroes every counter and
	// scripted result, and restores the default exec_limits.
	fake = fake_platform();
}

void
fake_wait_trap(pid_t pid, int status, lwpid_t lwpid, int flags,
    unsigned int code, unsigned int narg)
{
	// ret and err are 0, so wait_traced succeeds, and a CLD_TRAPPED code makes it record lwp as
	// the stop's record.
	fake.waits.push_back(fake_wait{ 0, 0, CLD_TRAPPED, pid, status,
	    lwp_info{ lwpid, flags, code, narg } });
}

void
fake_wait_exit(pid_t pid, int code)
{
	// The exit kind goes into si_code and si_status is left 0; no record is kept, so the stop ends
	// at this wait.
	fake.waits.push_back(fake_wait{ 0, 0, code, pid, 0, lwp_info{} });
}

void
fake_wait_error(int err)
{
	// ret -1 makes wait_traced fail with errno set to err and fill in nothing.
	fake.waits.push_back(fake_wait{ -1, err, 0, 0, 0, lwp_info{} });
}

void
fake_write(pid_t pid, uint64_t address, const void *data, size_t len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);

	// Writing byte by byte lets one write span pages: 2 bytes at 4095 land at offset 4095 of page
	// 0 and offset 0 of page 4096.
	for (size_t i = 0; i < len; i++) {
		uint64_t a = address + i;
		auto &pages = fake.memory[pid];
		auto it = pages.find(a - a % FAKE_PAGE);

		if (it == pages.end())
			it = pages.emplace(a - a % FAKE_PAGE, fake_page{}).first;
		it->second[a % FAKE_PAGE] = p[i];
	}
}

void
fake_write_string(pid_t pid, uint64_t address, const std::string &s)
{
	// Writing size()+1 bytes stores the terminating NUL too.
	fake_write(pid, address, s.c_str(), s.size() + 1);
}

void
fake_write_pointers(pid_t pid, uint64_t address,
    const std::vector<uint64_t> &pointers, size_t pointer_size)
{
	for (size_t i = 0; i < pointers.size(); i++) {
		if (pointer_size == 4) {
			// A 4-byte pointer keeps only the low 32 bits of the value.
			uint32_t w = (uint32_t)pointers[i];
			fake_write(pid, address + i * 4, &w, 4);
		} else
			fake_write(pid, address + i * 8, &pointers[i], 8);
	}
}

void
fake_unmap(pid_t pid, uint64_t address)
{
	// Drops the whole page holding address, so a later pt_read_d anywhere on it fails with EFAULT.
	fake.memory[pid].erase(address - address % FAKE_PAGE);
}

void
fake_cwd(pid_t pid, const std::string &path, const std::string &name)
{
	proc_cwd_info cwd{};
	struct stat sb;

	if (stat(path.c_str(), &sb) == -1)
		ADD_FAILURE() << "fake_cwd: no " << path;
	// Device and inode come from the real directory at path, not from name.
	cwd.dev = sb.st_dev;
	cwd.ino = sb.st_ino;
	// snprintf truncates name to the size of cwd.path and always terminates it.
	snprintf(cwd.path, sizeof(cwd.path), "%s", name.c_str());
	cwd.own_view = true;
	cwd.id = pid;
	fake.cwds[pid] = cwd;
}

void
fake_script_exec(pid_t pid, lwpid_t lwp, uint64_t base, size_t pointer_size,
    const std::string &path, const std::vector<std::string> &argv,
    const std::vector<std::string> &envp)
{
	// Page 0 holds the path, page 1 argv's pointers and page 2 envp's; strings pack from page 3
	// on: with base 0x10000 and argv {"cc","-c"}, they sit at 0x13000 and 0x13003, and envp's
	// strings start at 0x13006.
	uint64_t at = base + 3 * FAKE_PAGE;
	auto strings = [&](const std::vector<std::string> &v) {
		std::vector<uint64_t> ptrs;
		for (auto &s : v) {
			fake_write_string(pid, at, s);
			ptrs.push_back(at);
			at += s.size() + 1;
		}
		// The vectors end with a null pointer, as execve expects.
		ptrs.push_back(0);
		return ptrs;
	};

	fake_write_string(pid, base, path);
	fake_write_pointers(pid, base + FAKE_PAGE, strings(argv), pointer_size);
	fake_write_pointers(pid, base + 2 * FAKE_PAGE, strings(envp),
	    pointer_size);
	// The three arguments in execve's order: path, argv, envp.
	fake.sc_args[lwp] = { base, base + FAKE_PAGE, base + 2 * FAKE_PAGE };
}

int
pt_trace_me(void)
{
	ADD_FAILURE() << "pt_trace_me: the fake never forks";
	return -1;
}

int
pt_follow_fork(pid_t)
{
	// errno is set whatever result is scripted.
	errno = ESRCH;
	return fake.follow_fork_result;
}

int
pt_lwp_events(pid_t)
{
	errno = ESRCH;
	return fake.lwp_events_result;
}

int
pt_getnumlwps(pid_t pid)
{
	auto it = fake.lwplists.find(pid);

	// Counted before the lookup, so failing calls count too.
	fake.getnumlwps_calls++;
	if (it == fake.lwplists.end()) {
		errno = ESRCH;
		return -1;
	}
	return (int)it->second.size();
}

int
pt_getlwplist(pid_t pid, lwpid_t *list, int n)
{
	auto it = fake.lwplists.find(pid);
	int count = 0;

	if (it == fake.lwplists.end()) {
		errno = ESRCH;
		return -1;
	}
	for (lwpid_t lwp : it->second) {
		// Copies at most n ids and returns how many it copied.
		if (count == n)
			break;
		list[count++] = lwp;
	}
	return count;
}

int
pt_lwpinfo(lwpid_t id, lwp_info *info)
{
	// A stopped_pid of 0 means no trapped stop; while there is one, its record wins over any lwps
	// entry with the same id.
	if (fake.stopped_pid != 0 && id == fake.stopped_pid) {
		*info = fake.stopped_lwp;
		return 0;
	}
	auto it = fake.lwps.find(id);
	if (it == fake.lwps.end()) {
		errno = ESRCH;
		return -1;
	}
	*info = it->second;
	return 0;
}

int
pt_get_sc_args(lwpid_t lwpid, uint64_t *args, size_t n)
{
	auto it = fake.sc_args.find(lwpid);

	// Counted even when the call fails.
	fake.sc_args_calls++;
	// A nonzero scripted result is returned as is, with errno left alone.
	if (fake.sc_args_result != 0)
		return fake.sc_args_result;
	if (it == fake.sc_args.end()) {
		errno = ESRCH;
		return -1;
	}
	// Copies the lesser of n and the scripted count; any further slots of args are left untouched.
	for (size_t i = 0; i < n && i < it->second.size(); i++)
		args[i] = it->second[i];
	return 0;
}

int
pt_read_d(pid_t pid, uint64_t address, void *buffer, size_t length)
{
	// Logged before the checks, so failed reads are listed too.
	fake.reads.push_back(fake_read{ pid, address, length });
	// 10 bytes at 4090 give 4090 % 4096 + 10 = 4100 > 4096, so the read fails.
	if (address % FAKE_PAGE + length > FAKE_PAGE) {
		ADD_FAILURE() << "read of " << length << " bytes at 0x"
		    << std::hex << address << " crosses a page";
		return -1;
	}
	auto pages = fake.memory.find(pid);
	if (pages == fake.memory.end())
		return -1;
	auto page = pages->second.find(address - address % FAKE_PAGE);
	if (page == pages->second.end()) {
		errno = EFAULT;
		return -1;
	}
	memcpy(buffer, page->second.data() + address % FAKE_PAGE, length);
	return 0;
}

int
pt_syscall(pid_t pid, int sig)
{
	fake.syscalls.emplace_back(pid, sig);
	return 0;
}

int
pt_detach(pid_t pid, uintptr_t address, int sig)
{
	fake.detaches.push_back(fake_detach{ pid, address, sig });
	return fake.detach_result;
}

int
wait_traced(siginfo_t *si)
{
	if (fake.waits.empty()) {
		// A kernel with nothing left to report: no child is left.
		errno = ECHILD;
		return -1;
	}
	fake_wait w = fake.waits.front();
	fake.waits.pop_front();
	// Cleared at every wait, failing ones included, so a stop's record lasts only until the next
	// wait.
	fake.stopped_pid = 0;
	if (w.ret == -1) {
		errno = w.err;
		return -1;
	}
	// Zeroed first, so any field not set below reads 0.
	memset(si, 0, sizeof(*si));
	si->si_signo = SIGCHLD;
	si->si_code = w.code;
	si->si_pid = w.pid;
	si->si_status = w.status;
	if (w.code == CLD_TRAPPED) {
		fake.stopped_pid = w.pid;
		fake.stopped_lwp = w.lwp;
	}
	return 0;
}

int
proc_sv_name(pid_t pid, char *name, size_t len)
{
	auto it = fake.sv_names.find(pid);

	if (it == fake.sv_names.end()) {
		errno = ESRCH;
		return -1;
	}
	// Room is needed for the NUL too: a 5-character name needs len 6.
	if (it->second.size() + 1 > len) {
		errno = ENOMEM;
		return -1;
	}
	memcpy(name, it->second.c_str(), it->second.size() + 1);
	return 0;
}

int
proc_stop_needs_detach(pid_t pid, int sig)
{
	auto it = fake.stop_answers.find(pid);

	// The question is logged before the answer is looked up.
	fake.stop_questions.emplace_back(pid, sig);
	if (it == fake.stop_answers.end())
		return 0;
	// Only an answer of -1 sets errno.
	if (it->second == -1)
		errno = ESRCH;
	return it->second;
}

int
proc_cwd(pid_t pid, lwpid_t, proc_cwd_info *cwd)
{
	auto it = fake.cwds.find(pid);

	fake.cwd_calls++;
	if (it == fake.cwds.end()) {
		errno = ESRCH;
		return -1;
	}
	*cwd = it->second;
	return 0;
}

char *
proc_image_strings(pid_t pid, int which, size_t *len)
{
	auto it = fake.images.find(pid);
	std::string strings;

	fake.image_reads++;
	if (it == fake.images.end()) {
		errno = ESRCH;
		return nullptr;
	}
	// Each string is appended with its NUL: {"cc","-c"} gives "cc\0-c\0" and len 6.
	for (const std::string &s : it->second[which])
		strings.append(s.c_str(), s.size() + 1);
	// The buffer comes from malloc, so it is released with free.
	char *buf = static_cast<char *>(malloc(strings.size() + 1));
	memcpy(buf, strings.data(), strings.size());
	*len = strings.size();
	return buf;
}

pid_t
proc_parent(pid_t pid)
{
	auto it = fake.parents.find(pid);

	fake.parent_calls++;
	// Any pid not scripted answers -1.
	return it != fake.parents.end() ? it->second : -1;
}

const exec_arg_limits *
proc_exec_limits(void)
{
	return &fake.exec_limits;
}

// Paths are looked up under the root's prefix, as the test sets it.
int
proc_stat(const proc_cwd_info *cwd, const char *path, struct stat *sb)
{
	// The prefix and the path are joined with no separator added.
	return stat((std::string(cwd->abs_prefix) + path).c_str(), sb);
}

int
proc_open(const proc_cwd_info *cwd, const char *path)
{
	// Logged before the rights check, so refused opens are listed too.
	fake.opens.push_back(path);
	if (fake.other_rights.count(cwd->id) != 0) {
		errno = EACCES;
		return -1;
	}
	// O_NONBLOCK makes a read-only open of a FIFO return at once instead of waiting for a writer.
	return open((std::string(cwd->abs_prefix) + path).c_str(),
	    O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

pid_t
proc_vfork(void)
{
	// 0 would send the caller down the child's path, in the test itself.
	if (fake.vfork_pid == 0)
		ADD_FAILURE() << "proc_vfork: no pid scripted";
	// A negative scripted pid fails the same way, with EAGAIN.
	if (fake.vfork_pid <= 0) {
		errno = EAGAIN;
		return -1;
	}
	return fake.vfork_pid;
}

pid_t
proc_waitpid(pid_t pid)
{
	fake.waitpids.push_back(pid);
	// A nonzero waitpid_result is returned with errno ECHILD; 0 makes the wait succeed for the pid
	// asked.
	if (fake.waitpid_result != 0) {
		errno = ECHILD;
		return fake.waitpid_result;
	}
	return pid;
}

int
proc_kill(pid_t pid, int sig)
{
	// Only logged; no process is signalled.
	fake.kills.emplace_back(pid, sig);
	return 0;
}
