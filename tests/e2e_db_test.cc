// End-to-end runs on the database file: -o, a command that never runs, -a,
// --all's final file, and builds that remove, replace, link or alter it.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/file.h>

#include <set>
#include <thread>

#include "e2e-util.h"

namespace {

const char b_source[] = "int g(void) { return 2; }\n";

// cctrace's argument vector with its options before the command.
std::vector<std::string>
tool(const std::vector<std::string> &opts, const std::vector<std::string> &cmd)
{
	std::vector<std::string> v = { CCTRACE_BIN };

	v.insert(v.end(), opts.begin(), opts.end());
	v.insert(v.end(), cmd.begin(), cmd.end());
	return v;
}

// The entries of the database in file: a closed array in the tool's layout.
void
read_db_at(const std::string &file, std::vector<db_entry> *entries)
{
	std::string text = slurp(file);

	ASSERT_TRUE(text.starts_with("[\n") && text.ends_with("\n]"))
	    << file << ": \"" << text << "\"";
	ASSERT_TRUE(parse_db(text, entries)) << file << ": \"" << text << "\"";
}

std::vector<std::string>
files_of(const std::vector<db_entry> &entries)
{
	std::vector<std::string> files;

	for (const db_entry &e : entries)
		files.push_back(e.file);
	return files;
}

// A modification time that any write since would have changed.
constexpr time_t long_ago = 1000000000;

void
make_old(const std::string &file)
{
	struct timespec times[2] = { { long_ago, 0 }, { long_ago, 0 } };

	ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

bool
still_old(const std::string &file)
{
	struct stat sb;

	return stat(file.c_str(), &sb) == 0 && sb.st_mtime == long_ago;
}

// --- -o --------------------------------------------------------------------

// Every rule of the file holds for the file -o names, and every message
// names it as the user wrote it.
TEST_F(E2e, OutputOptionNamesTheFileWithAllItsRules)
{
	const struct {
		const char *what;
		std::vector<std::string> opts;
		const char *script;
		int status;
		const char *err;
		const char *db;		// where the entry is, "" for nowhere
		bool ran;
	} cases[] = {
		{ "in a subdirectory", { "-o", "sub/db.json" }, "", 0, "",
		    "sub/db.json", true },
		{ "through a link", { "--output=link.json" }, "", 0, "",
		    "sub/real.json", true },
		{ "in a missing directory", { "-o", "missing/db.json" }, "", 1,
		    "cctrace: cannot open missing/db.json: No such file or "
		    "directory\n", "", false },
		{ "removed by the build", { "--output", "sub/db.json" },
		    "rm sub/db.json; ", 0, "cctrace: sub/db.json was removed or "
		    "replaced during the build; written again\n", "sub/db.json",
		    true },
		{ "its directory removed by the build", { "-o", "sub/db.json" },
		    "rm -r sub; ", 1, "cctrace: cannot write sub/db.json: No such "
		    "file or directory\n", "", true },
		{ "a full device", { "-o", "/dev/full" }, "", 1,
		    "cctrace: cannot write /dev/full: No space left on device\n",
		    "", true },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<db_entry> db;
		struct stat sb;

		ASSERT_EQ(system(("cd '" + dir + "' && rm -rf sub ran link.json "
		    "&& mkdir sub && ln -s sub/real.json link.json").c_str()), 0);
		run_result r = run_in(dir, tool(c.opts, { "sh", "-c",
		    std::string(c.script) + "cc -c a.c -o /dev/null; touch ran"
		}));

		EXPECT_TRUE(exited_with(r, c.status)) << describe(r);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(exists(path("ran")), c.ran);
		EXPECT_FALSE(exists(path("compile_commands.json")));
		if (c.db[0] != '\0') {
			ASSERT_NO_FATAL_FAILURE(read_db_at(path(c.db), &db));
			ASSERT_EQ(db.size(), 1u);
			expect_a_c(db[0], cc_a);
		}
		ASSERT_EQ(lstat(path("link.json").c_str(), &sb), 0);
		EXPECT_TRUE(S_ISLNK(sb.st_mode));
	}
}

// --- A command that never runs -------------------------------------------

// It leaves the file as it was, not even written to, and one that was not
// there is not there afterwards, whatever the options.
TEST_F(E2e, CommandThatNeverRunsLeavesTheFileAsItWas)
{
	const std::string old_db = "[\n{\n\"directory\": \"/w\",\n"
	    "\"file\": \"/w/a.c\",\n\"arguments\": [\"cc\", \"-c\", \"a.c\"]\n}\n]";
	const char *commands[] = { "cctrace-no-such-command", "./notexec" };
	const struct {
		std::vector<std::string> opts;
		const char *file;
	} outputs[] = {
		{ {}, "compile_commands.json" },
		{ { "-o", "sub/x.json" }, "sub/x.json" },
		{ { "-a" }, "compile_commands.json" },
	};

	// execvp fails on it with EACCES.
	spew(path("notexec"), "#!/bin/sh\n");
	mkdir(path("sub").c_str(), 0755);
	for (const char *cmd : commands) {
		for (const auto &out : outputs) {
			for (bool existed : { true, false }) {
				SCOPED_TRACE(std::string(cmd) + " " + out.file +
				    (out.opts.size() == 1 ? " -a" : "") +
				    (existed ? "" : ", not there before"));
				std::string file = path(out.file);

				unlink(file.c_str());
				if (existed) {
					spew(file, old_db);
					make_old(file);
				}
				run_result r = run_in(dir, tool(out.opts,
				    { cmd, "-c", "a.c" }));

				EXPECT_TRUE(exited_with(r, 1)) << describe(r);
				EXPECT_TRUE(r.err.starts_with(
				    std::string("cctrace: execvp ") + cmd + ": "))
				    << r.err;
				if (existed) {
					EXPECT_EQ(slurp(file), old_db);
					EXPECT_TRUE(still_old(file));
				} else {
					EXPECT_FALSE(exists(file));
				}
			}
		}
	}
}

// --- -a ----------------------------------------------------------------------

// Rebuilding one file of two: the other's entry is kept, the rebuilt one's
// replaced; while the build runs, the file holds the old entries.
TEST_F(E2e, AppendAfterRebuildingOneFileOfTwo)
{
	std::vector<db_entry> first, seen, db;

	spew(path("b.c"), b_source);
	spew(path("Makefile"),
	    "all: a.o b.o\n"
	    "a.o: a.c\n\tcc -c a.c -o a.o\n"
	    "b.o: b.c\n\tcat compile_commands.json > seen\n"
	    "\tcc $(BFLAGS) -c b.c -o b.o\n");
	run_result r = run_in(dir, traced({ "make", "BFLAGS=-O0" }));
	ASSERT_TRUE(exited_with(r, 0)) << describe(r);
	ASSERT_NO_FATAL_FAILURE(read_db(dir, &first));
	ASSERT_EQ(first.size(), 2u);

	ASSERT_NO_FATAL_FAILURE(make_old(path("b.o")));
	r = run_in(dir, tool({ "-a" }, { "make", "BFLAGS=-O2" }));

	ASSERT_TRUE(exited_with(r, 0)) << describe(r);
	EXPECT_EQ(r.err, "");
	ASSERT_TRUE(parse_db(slurp(path("seen")) + "\n]", &seen));
	EXPECT_EQ(seen, first);
	ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
	EXPECT_EQ(db, (std::vector<db_entry>{ first[0],
	    { dir, path("b.c"), { "cc", "-O2", "-c", "b.c", "-o", "b.o" } } }));
}

// A missing or empty file is a fresh start; one that a killed run left is
// read up to its last complete entry, and completed.
TEST_F(E2e, AppendStartsFromWhatTheFileHolds)
{
	const std::vector<std::string> cc_b = { "cc", "-c", "b.c", "-o",
	    "/dev/null" };
	std::vector<db_entry> full;

	spew(path("b.c"), b_source);
	run_result r = run_in(dir, traced({ "sh", "-c",
	    "cc -c a.c -o /dev/null; cc -c b.c -o /dev/null" }));
	ASSERT_TRUE(exited_with(r, 0)) << describe(r);
	ASSERT_NO_FATAL_FAILURE(read_db(dir, &full));
	ASSERT_EQ(full.size(), 2u);
	std::string text = slurp(path("compile_commands.json"));
	const db_entry b = { dir, path("b.c"), cc_b };
	const struct {
		const char *what;
		bool there;
		std::string text;
		const char *err;
		std::vector<db_entry> db;
	} cases[] = {
		{ "missing", false, "", "", { b } },
		{ "empty", true, "", "", { b } },
		{ "cut short", true, text.substr(0, text.rfind("\"arguments\"")),
		    "cctrace: compile_commands.json was left unfinished; its "
		    "entries are kept up to its last complete one\n",
		    { full[0], b } },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<db_entry> db;

		unlink(path("compile_commands.json").c_str());
		if (c.there)
			spew(path("compile_commands.json"), c.text);
		r = run_in(dir, tool({ "-a" }, cc_b));

		ASSERT_TRUE(exited_with(r, 0)) << describe(r);
		EXPECT_EQ(r.err, c.err);
		ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
		EXPECT_EQ(db, c.db);
	}
}

// A file that is no database ends the tool before the build, untouched.
TEST_F(E2e, AppendLeavesWhatIsNoDatabaseUntouched)
{
	const struct {
		const char *what;
		const char *text;
		const char *why;
	} cases[] = {
		{ "a C file", "int main(void) { return 0; }\n",
		    "it is not a JSON array" },
		{ "CMake's layout", "[\n{\n  \"directory\": \"/w\",\n"
		    "  \"command\": \"/usr/bin/cc -c a.c\",\n"
		    "  \"file\": \"/w/a.c\"\n}\n]\n",
		    "entry 1 on line 2 has no \"arguments\" array of strings" },
		{ "a broken entry in a closed array", "[\n{\"directory\": \"/w\", "
		    "\"file\": \"/w/a.c\", \"arguments\": [\"cc\" \"a.c\"]}\n]",
		    "invalid JSON on line 2" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		spew(path("compile_commands.json"), c.text);
		make_old(path("compile_commands.json"));
		run_result r = run_in(dir, tool({ "-a" }, { "touch", "ran" }));

		EXPECT_TRUE(exited_with(r, 1)) << describe(r);
		EXPECT_EQ(r.err, std::string("cctrace: compile_commands.json is "
		    "not a compilation database: ") + c.why + "\n");
		EXPECT_EQ(slurp(path("compile_commands.json")), c.text);
		EXPECT_TRUE(still_old(path("compile_commands.json")));
		EXPECT_FALSE(exists(path("ran")));
	}
}

// --- --all's final file --------------------------------------------------

// No entry whose source has gone, one of identical compiles (the last, at
// its place); written again only where that changes something.
TEST_F(E2e, AllLeavesNoGoneSourceAndNoTwinEntry)
{
	const struct {
		const char *what;
		const char *script;
		std::vector<std::string> files;
		bool rewritten;
	} cases[] = {
		{ "a probe and a twin", "cc -c a.c -o /dev/null; "
		    "cc -c b.c -o /dev/null; cc -c a.c -o /dev/null; "
		    "echo 'int p;' > probe.c; cc -c probe.c -o /dev/null; "
		    "rm probe.c", { path("b.c"), path("a.c") }, true },
		{ "nothing to leave out", "cc -c a.c -o /dev/null; "
		    "cc -c b.c -o /dev/null", { path("a.c"), path("b.c") },
		    false },
	};

	spew(path("b.c"), b_source);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<db_entry> db;
		struct stat sb;

		unlink(path("compile_commands.json").c_str());
		run_result r = run_in(dir, tool({ "--all" }, { "sh", "-c",
		    std::string(c.script) +
		    "; stat -c %i compile_commands.json > ino" }));

		ASSERT_TRUE(exited_with(r, 0)) << describe(r);
		EXPECT_EQ(r.err, "");
		ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
		EXPECT_EQ(files_of(db), c.files);
		ASSERT_EQ(stat(path("compile_commands.json").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_ino != (ino_t)atoll(slurp(path("ino")).c_str()),
		    c.rewritten);
	}
}

// --- Builds that turn on the file ----------------------------------------

// The build (as uid 65534 where the tool runs as root) deletes the file and
// puts a symbolic link to another file in its place, at the name or at the
// user's link's target, or replaces the user's link: the other file is
// untouched, and the database and the user's link are back in place.
TEST_F(E2e, LinkPlantedByTheBuildIsNotFollowed)
{
	// A root cctrace reads the build's processes of uid 65534 only
	// with CAP_SYS_PTRACE: without it (in a container) the build runs as
	// the tool's user.
	const bool as_nobody = why_not_as_nobody().empty() &&
	    may_read_others();
	const struct {
		const char *what;
		bool user_link;
		const char *plant;
		const char *db;
	} cases[] = {
		{ "at the name", false, "rm -f compile_commands.json; "
		    "ln -s victim/secret compile_commands.json",
		    "compile_commands.json" },
		{ "at the user's link's target", true, "rm -f out/db.json; "
		    "ln -s ../victim/secret out/db.json", "out/db.json" },
		{ "over the user's link", true, "rm -f compile_commands.json; "
		    "ln -s victim/secret compile_commands.json", "out/db.json" },
	};

	spew(path("b.c"), b_source);
	mkdir(path("victim").c_str(), 0755);
	mkdir(path("out").c_str(), 0777);
	ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
	if (as_nobody) {
		ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	}
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string script = std::string("cc -c a.c -o /dev/null; ") +
		    c.plant + "; cc -c b.c -o /dev/null";
		std::vector<std::string> cmd = { "sh", "-c", script };
		std::vector<db_entry> db;
		struct stat sb;

		unlink(path("compile_commands.json").c_str());
		unlink(path("out/db.json").c_str());
		spew(path("victim/secret"), "secret\n");
		ASSERT_EQ(chmod(path("victim/secret").c_str(), 0600), 0);
		if (c.user_link) {
			ASSERT_EQ(symlink("out/db.json",
			    path("compile_commands.json").c_str()), 0);
		}
		run_result r = run_in(dir, as_nobody ? traced({ "setpriv",
		    "--reuid=65534", "--regid=65534", "--clear-groups", "sh",
		    "-c", script }) : traced(cmd));

		ASSERT_TRUE(exited_with(r, 0)) << describe(r);
		EXPECT_EQ(r.err, "cctrace: compile_commands.json was removed or "
		    "replaced during the build; written again\n");
		EXPECT_EQ(slurp(path("victim/secret")), "secret\n");
		ASSERT_EQ(stat(path("victim/secret").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 0777, 0600u);
		ASSERT_EQ(lstat(path(c.db).c_str(), &sb), 0);
		EXPECT_TRUE(S_ISREG(sb.st_mode));
		ASSERT_EQ(lstat(path("compile_commands.json").c_str(), &sb), 0);
		EXPECT_EQ(S_ISLNK(sb.st_mode), c.user_link);
		ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
		EXPECT_EQ(files_of(db), (std::vector<std::string>{ path("a.c"),
		    path("b.c") }));
	}
}

// The build truncates the file in place, appends to it or overwrites part
// of it: the database is written again whole from the tool's copy.
TEST_F(E2e, FileAlteredByTheBuildIsWrittenAgainFromTheCopy)
{
	const std::string alterations[] = {
		": > compile_commands.json",
		"echo junk >> compile_commands.json",
		std::string("printf X | dd of=compile_commands.json bs=1 seek=5 ") +
		    "conv=notrunc 2>/dev/null",
	};

	spew(path("b.c"), b_source);
	for (const std::string &alter : alterations) {
		SCOPED_TRACE(alter);
		std::vector<db_entry> db;

		unlink(path("compile_commands.json").c_str());
		run_result r = run_in(dir, traced({ "sh", "-c",
		    "cc -c a.c -o /dev/null; " + alter +
		    "; cc -c b.c -o /dev/null" }));

		ASSERT_TRUE(exited_with(r, 0)) << describe(r);
		EXPECT_EQ(r.err, "cctrace: compile_commands.json was changed "
		    "during the build; written again\n");
		ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
		EXPECT_EQ(files_of(db), (std::vector<std::string>{ path("a.c"),
		    path("b.c") }));
	}
}

// With the copy the file needs only to be writable: a user's mode-0200 file
// works, truncated by the build or not, and keeps its mode and owner.
TEST_F(E2e, WriteOnlyFileWorks)
{
	std::string why = why_not_as_nobody();
	const struct {
		const char *alter;
		const char *err;
	} cases[] = {
		{ "", "" },
		{ ": > compile_commands.json; ", "cctrace: compile_commands.json "
		    "was changed during the build; written again\n" },
	};

	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	spew(path("b.c"), b_source);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.alter);
		std::vector<db_entry> db;
		struct stat sb;

		unlink(path("compile_commands.json").c_str());
		spew(path("compile_commands.json"), "old");
		ASSERT_EQ(chown(path("compile_commands.json").c_str(), 65534,
		    65534), 0);
		ASSERT_EQ(chmod(path("compile_commands.json").c_str(), 0200), 0);
		run_result r = run_in(dir, traced_as_nobody({ "sh", "-c",
		    std::string("cc -c a.c -o /dev/null; ") + c.alter +
		    "cc -c b.c -o /dev/null" }));

		ASSERT_TRUE(exited_with(r, 0)) << describe(r);
		EXPECT_EQ(r.err, c.err);
		ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
		EXPECT_EQ(files_of(db), (std::vector<std::string>{ path("a.c"),
		    path("b.c") }));
		ASSERT_EQ(stat(path("compile_commands.json").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 0777, 0200u);
		EXPECT_EQ(sb.st_uid, 65534u);
	}
}

// --- Pipes, modes, directories, concurrent runs, signals ------------------

// Runs argv in dir, as run_in does, with a reader that goes: standard
// output is a pipe whose read end is closed at once, or (fifo) -o names a
// FIFO whose reader reads the opening "[" and goes.
run_result
run_with_gone_reader(const std::string &dir, const std::vector<std::string> &argv,
    bool fifo)
{
	std::string errpath = dir + "/.stderr", fifo_path = dir + "/fifo";
	int p[2] = { -1, -1 }, rd = -1;
	run_result r;
	int st;

	if (fifo) {
		if (mkfifo(fifo_path.c_str(), 0600) != 0 ||
		    (rd = open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK)) == -1)
			ADD_FAILURE() << "cannot make " << fifo_path;
	} else if (pipe(p) != 0) {
		ADD_FAILURE() << "pipe failed";
	}
	pid_t pid = fork();
	if (pid == 0) {
		std::vector<char *> args;

		setpgid(0, 0);
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		dup2(open("/dev/null", O_RDONLY), 0);
		dup2(fifo ? open("/dev/null", O_WRONLY) : p[1], 1);
		dup2(open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
		close_range(3, ~0U, 0);
		setenv("PWD", dir.c_str(), 1);
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		_exit(127);
	}
	if (fifo) {
		struct pollfd pfd = { rd, POLLIN, 0 };
		char c;

		if (poll(&pfd, 1, 20000) != 1 || read(rd, &c, 1) != 1)
			ADD_FAILURE() << "nothing came through the FIFO";
		close(rd);
	} else {
		close(p[0]);
		close(p[1]);
	}
	for (int ms = 0;; ms += 10) {
		if (waitpid(pid, &st, WNOHANG) == pid) {
			r.status = st;
			break;
		}
		if (ms >= 30000) {
			kill(-pid, SIGKILL);
			waitpid(pid, &st, 0);
			r.timed_out = true;
			break;
		}
		usleep(10000);
	}
	r.err = slurp(errpath);
	unlink(errpath.c_str());
	unlink(fifo_path.c_str());
	return r;
}

// A database on a pipe whose reader has gone: the tool says so and ends
// with 1, never hangs nor dies of SIGPIPE, and the build runs to its end,
// its own writes to the pipe ended by SIGPIPE as they would be untraced.
TEST_F(E2e, PipeWhoseReaderHasGone)
{
	// More than a pipe holds.
	const std::string build = "i=0; while [ $i -lt 20 ]; do i=$((i + 1)); "
	    "cc -c a.c -o /dev/null -DPAD=" + std::string(4000, 'x') + "; done";
	const struct {
		const char *what;
		bool fifo;
		const char *output;
		std::string script;
		const char *yes_status;
	} cases[] = {
		{ "standard output", false, "/dev/stdout",
		    "cc -c a.c -o /dev/null; yes; echo $? > yes-status", "141\n" },
		{ "FIFO", true, "fifo", build, "" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(path("yes-status").c_str());
		unlink(path("after").c_str());
		run_result r = run_with_gone_reader(dir, tool({ "-o", c.output },
		    { "sh", "-c", c.script + "; touch after" }), c.fifo);

		EXPECT_TRUE(exited_with(r, 1)) << describe(r);
		EXPECT_EQ(r.err, std::string("cctrace: cannot write ") +
		    c.output + ": Broken pipe\n");
		EXPECT_TRUE(exists(path("after")));
		EXPECT_EQ(slurp(path("yes-status")), c.yes_status);
	}
}

// A file written again has the mode and owner it had at start, whatever the
// build left in its place: never more open than it was.
TEST_F(E2e, FileWrittenAgainKeepsItsModeAndOwner)
{
	const char *alterations[] = {
		"rm compile_commands.json",
		"rm compile_commands.json; echo x > compile_commands.json; "
		    "chmod 666 compile_commands.json",
	};

	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give the file to uid 65534";
	for (const char *alter : alterations) {
		SCOPED_TRACE(alter);
		std::vector<db_entry> db;
		struct stat sb;

		unlink(path("compile_commands.json").c_str());
		spew(path("compile_commands.json"), "");
		ASSERT_EQ(chown(path("compile_commands.json").c_str(), 65534,
		    65534), 0);
		ASSERT_EQ(chmod(path("compile_commands.json").c_str(), 0600), 0);
		run_result r = run_in(dir, traced({ "sh", "-c",
		    std::string("cc -c a.c -o /dev/null; ") + alter }));

		ASSERT_TRUE(exited_with(r, 0)) << describe(r);
		EXPECT_EQ(r.err, "cctrace: compile_commands.json was removed or "
		    "replaced during the build; written again\n");
		ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
		EXPECT_EQ(db.size(), 1u);
		ASSERT_EQ(stat(path("compile_commands.json").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, 0600u);
		EXPECT_EQ(sb.st_uid, 65534u);
		EXPECT_EQ(sb.st_gid, 65534u);
	}
}

// A writable file in a directory that takes no new file: where the final
// file differs from what was written during the build, it is rewritten in
// place from the first entry that differs.
TEST_F(E2e, WritableFileInReadOnlyDirectoryIsRewrittenInPlace)
{
	const std::string old_a = "{\"directory\": \"" + dir + "\", \"file\": \"" +
	    path("a.c") + "\", \"arguments\": [\"cc\", \"-O0\", \"a.c\"]}";
	const db_entry b = { dir, path("b.c"), { "cc", "b.c" } };
	const std::string old_b = "{\"directory\": \"" + dir + "\", \"file\": \"" +
	    path("b.c") + "\", \"arguments\": [\"cc\", \"b.c\"]}";
	const struct {
		const char *what;
		const char *opt;
		std::string old;
		const char *script;
		std::vector<db_entry> db;
	} cases[] = {
		{ "--all, a twin", "--all", "", "cc -c a.c -o /dev/null; "
		    "cc -c a.c -o /dev/null", { { dir, path("a.c"), cc_a,
		    "/dev/null" } } },
		{ "-a, a replaced entry", "-a", "[\n" + old_a + ",\n" + old_b +
		    "\n]", "cc -c a.c -o /dev/null", { b,
		    { dir, path("a.c"), cc_a } } },
		{ "-a, a compact file, its last entry replaced", "-a", "[" +
		    old_b + "," + old_a + "]", "cc -c a.c -o /dev/null", { b,
		    { dir, path("a.c"), cc_a } } },
	};
	std::string why = why_not_as_nobody();

	if (!why.empty())
		GTEST_SKIP() << why;
	spew(path("b.c"), b_source);
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<db_entry> db;
		struct stat before, after;

		unlink(path("compile_commands.json").c_str());
		spew(path("compile_commands.json"), c.old);
		ASSERT_EQ(chown(path("compile_commands.json").c_str(), 65534,
		    65534), 0);
		ASSERT_EQ(stat(path("compile_commands.json").c_str(), &before), 0);
		std::vector<std::string> cmd = traced_as_nobody({ c.opt, "sh",
		    "-c", c.script });
		cmd.insert(cmd.begin(), { "env", "-u", "TMPDIR" });
		run_result r = run_in(dir, cmd);

		EXPECT_TRUE(exited_with(r, 0)) << describe(r);
		EXPECT_EQ(r.err, "");
		std::string text = slurp(path("compile_commands.json"));
		ASSERT_TRUE(parse_db(text, &db)) << text;
		EXPECT_EQ(db, c.db);
		// What the file held in the final order stays byte for byte.
		if (c.old.starts_with("[{")) {
			EXPECT_TRUE(text.starts_with("[" + old_b + ",")) << text;
		}
		ASSERT_EQ(stat(path("compile_commands.json").c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino);
	}
}

// A build that holds the file's lock itself while it compiles (flock(1)
// around a step) is not waited for: its compiler waits for the tool.
TEST_F(E2e, BuildHoldingTheFilesLock)
{
	std::vector<db_entry> db;

	if (find_program("flock").empty())
		GTEST_SKIP() << "flock(1) is not installed";
	for (const char *opt : { "--all", "-a" }) {
		SCOPED_TRACE(opt);
		unlink(path("compile_commands.json").c_str());
		run_result r = run_in(dir, tool({ opt }, { "sh", "-c",
		    "touch compile_commands.json; flock compile_commands.json "
		    "cc -c a.c -o /dev/null" }));

		EXPECT_TRUE(exited_with(r, 0)) << describe(r);
		ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
		EXPECT_EQ(db.size(), 1u);
	}
}

bool
wait_for(const std::string &file)
{
	return eventually(20000, [&] { return exists(file); });
}

// Two runs on one file, the second started while the first builds, in
// either order of ending: with -a each run's entries are in the final file
// and the old one's too; without it the last run's database stands, whole.
TEST_F(E2e, TwoRunsOnOneFile)
{
	const struct {
		const char *what;
		const char *opt;
		bool first_ends_last;
		std::vector<std::string> files;
	} cases[] = {
		{ "-a, the first ends first", "-a", false,
		    { "o.c", "a.c", "a2.c", "b.c", "b2.c" } },
		{ "-a, the first ends last", "-a", true,
		    { "o.c", "a.c", "a2.c", "b.c", "b2.c" } },
		{ "without -a, the first ends last", "--all", true,
		    { "a.c", "a2.c" } },
	};
	// A shell loop that waits for a file the other run or the test makes.
	auto wait = [](const char *f) {
		return std::string("; while [ ! -e ") + f + " ]; do sleep 0.01; "
		    "done";
	};

	mkdir(path("sub").c_str(), 0755);
	for (const char *f : { "o.c", "a2.c", "b.c", "b2.c" })
		spew(path(f), b_source);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<db_entry> db;
		std::set<std::string> files, want;

		for (const char *f : { "a-ran", "b-ran", "go" })
			unlink(path(f).c_str());
		spew(path("compile_commands.json"), "[{\"directory\": \"" + dir +
		    "\", \"file\": \"o.c\", \"arguments\": [\"cc\", \"o.c\"]}]");
		std::string a_script = "cc -c a.c -o /dev/null; touch a-ran" +
		    wait("b-ran") + (c.first_ends_last ? wait("go") : "") +
		    "; cc -c a2.c -o /dev/null";
		std::string b_script = "cd .. && cc -c b.c -o /dev/null; "
		    "touch b-ran" + (c.first_ends_last ? "" : wait("go")) +
		    "; cc -c b2.c -o /dev/null";
		run_result ra, rb;
		std::thread first([&] {
			ra = run_in(dir, tool({ c.opt }, { "sh", "-c", a_script }));
		});
		ASSERT_TRUE(wait_for(path("a-ran")));
		std::thread second([&] {
			rb = run_in(path("sub"), tool({ c.opt, "-o",
			    "../compile_commands.json" }, { "sh", "-c", b_script }));
		});
		// The run that ends first ends by itself; then the other goes.
		(c.first_ends_last ? second : first).join();
		spew(path("go"), "");
		(c.first_ends_last ? first : second).join();

		EXPECT_TRUE(exited_with(ra, 0)) << describe(ra);
		EXPECT_TRUE(exited_with(rb, 0)) << describe(rb);
		std::string text = slurp(path("compile_commands.json"));
		ASSERT_TRUE(parse_db(text, &db)) << text;
		for (const db_entry &e : db)
			files.insert(e.file.substr(e.file.rfind('/') + 1));
		EXPECT_EQ(files.size(), db.size()) << text;
		EXPECT_EQ(files, std::set<std::string>(c.files.begin(),
		    c.files.end())) << text;
	}
}

// A hangup while the final file takes its place, which a closed terminal
// sends, leaves nothing but the database: the signal is held off until it
// is in place.
TEST_F(E2e, HangupDuringTheFinalRewriteLeavesNothingBehind)
{
	// An old database of about 16 MiB that -a writes again without the
	// entry this run replaces.
	std::string old = "[\n";
	std::string pad(4000, 'x');
	for (int i = 0; i < 4000; i++)
		old += "{\"directory\": \"" + dir + "\", \"file\": \"f" +
		    std::to_string(i) + ".c\", \"arguments\": [\"cc\", \"" + pad +
		    "\"]},\n";
	old += "{\"directory\": \"" + dir + "\", \"file\": \"" + path("a.c") +
	    "\", \"arguments\": [\"cc\"]}\n]";
	spew(path("compile_commands.json"), old);
	std::set<std::string> names;
	build_options opts;
	int in = inotify_init1(IN_CLOEXEC);
	ASSERT_NE(in, -1);
	ASSERT_NE(inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO),
	    -1);
	// At the first name made beside the database once the build has
	// ended, the hangup.
	opts.meanwhile = [&](pid_t pid) {
		alignas(inotify_event) char buf[4096];
		struct pollfd pfd = { in, POLLIN, 0 };
		bool built = false;

		while (poll(&pfd, 1, 20000) == 1) {
			ssize_t n = read(in, buf, sizeof(buf));
			bool hup = false;

			for (char *p = buf; n > 0 && p < buf + n;) {
				auto *ev = reinterpret_cast<inotify_event *>(p);
				std::string name = ev->len > 0 ? ev->name : "";

				hup = hup || (built &&
				    name.starts_with("compile_commands.json"));
				built = built || name == "built";
				p += sizeof(*ev) + ev->len;
			}
			if (hup) {
				kill(pid, SIGHUP);
				return;
			}
		}
	};
	run_result r = run_in(dir, tool({ "-a" }, { "sh", "-c",
	    "cc -c a.c -o /dev/null; touch built" }), opts);
	close(in);

	// Ended by it once the file is in place, or done before it came.
	EXPECT_TRUE(exited_with(r, 0) || (!r.timed_out &&
	    WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGHUP))
	    << describe(r);
	names = { "a.c", "built", "compile_commands.json" };
	DIR *d = opendir(dir.c_str());
	ASSERT_NE(d, nullptr);
	std::set<std::string> left;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			left.insert(e->d_name);
	closedir(d);
	EXPECT_EQ(left, names);
	std::vector<db_entry> db;
	ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
	EXPECT_EQ(db.size(), 4001u);
	EXPECT_EQ(db.back().arguments, cc_a);
}

}  // namespace
