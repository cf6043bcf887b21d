/*
 * Tests run_driver against the fake platform, so no real process is traced. SetUp gives each test
 * a fresh temporary directory and a reset fake. In the fake, the started command has one pid with
 * a single thread and an accepted ABI name. Tests then script the stops the driver will see and
 * check three things: its exit status, the platform calls it made (printed by report_and_exit so
 * the death-test regex can match them), and the database file it leaves behind.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "compdb/compdb.h"
#include "driver/driver.h"
#include "platform-fake.h"
#include "test-util.h"

namespace {

// Expected outputs such as "pid 100" and "kill 100 9" depend on this value.
constexpr pid_t PID = 100;
constexpr lwpid_t LWP = 100100;

// Each test runs the driver in a child of its own (it keeps its state to
// the end of the process), in a directory of its own.
struct driver : testing::Test {
	std::string dir;
	char name[8] = "cctrace";
	char cmd[5] = "make";
	char *argv[3] = { name, cmd, nullptr };

	void SetUp() override
	{
		// mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
		// literal.
		char d[] = "/tmp/driver_test.XXXXXX";
		ASSERT_NE(mkdtemp(d), nullptr);
		dir = d;
		ASSERT_EQ(chdir(dir.c_str()), 0);
		// Clears every scripted stop and recorded call before this test adds its own.
		fake_reset();
		fake.vfork_pid = PID;
		fake.lwplists[PID] = { LWP };
		fake.lwps[LWP] = lwp_info{ LWP, 0, 0, 0 };
		fake.sv_names[PID] = "FreeBSD ELF64";
	}
	void TearDown() override
	{
		// Only these two files are ever created here; rmdir fails unless the directory is empty,
		// and the working directory must leave it first.
		unlink((dir + "/" DB_FILE_NAME).c_str());
		unlink((dir + "/x.c").c_str());
		EXPECT_EQ(chdir("/"), 0);
		rmdir(dir.c_str());
	}
	std::string db()
	{
		std::ifstream f(dir + "/" DB_FILE_NAME);
		// A missing file is recorded as a failure and read as an empty string.
		EXPECT_TRUE(f.good());
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}
};

// The platform calls the child made, for the parent to match.
void
report_and_exit(int status)
{
	// Prints kills, then detaches, then resumes; the tests' regexes rely on this order.
	for (auto &k : fake.kills)
		fprintf(stderr, "kill %d %d\n", k.first, k.second);
	for (auto &d : fake.detaches)
		fprintf(stderr, "detach %d %lu %d\n", d.pid,
		    (unsigned long)d.address, d.sig);
	for (auto &s : fake.syscalls)
		fprintf(stderr, "resume %d %d\n", s.first, s.second);
	// Makes run_driver's return value the child's exit code.
	exit(status);
}

TEST_F(driver, NoArgumentIsAUsageError)
{
	// Count 1 with argv + 1 passes only "make", with no command after it.
	EXPECT_EXIT(run_driver(1, argv + 1), testing::ExitedWithCode(1),
	    "^usage: cctrace \\[option \\.\\.\\.\\] \\[--\\] command");
}

// A command line the tool refuses: a line that names what is wrong, the
// usage line, status 1.
TEST_F(driver, BadCommandLinesAreRefused)
{
	const struct {
		std::vector<std::string> args;
		const char *message;
	} cases[] = {
		{ { "--all=1", "make" }, "option --all takes no value" },
		{ { "--al=1", "make" }, "option --al takes no value" },
		{ { "--all", "-wx", "make" }, "unknown option -w" },
		{ { "-aw", "make" }, "unknown option -w" },
		{ { "--all", "-o" }, "option -o needs a value" },
		{ { "--outp" }, "option --outp needs a value" },
		{ { "--a", "make" }, "option --a is ambiguous: --all, --append" },
		{ { "--bogus=3", "make" }, "unknown option --bogus" },
		{ { "--all", "--compiler", "", "make" },
		    "option --compiler needs a name, not an empty word" },
		{ { "--compiler", "tcc", "make" },
		    "option --compiler works with --all only" },
	};

	for (const auto &c : cases) {
		std::vector<char *> v = { name };
		for (const std::string &a : c.args)
			v.push_back(const_cast<char *>(a.c_str()));
		v.push_back(nullptr);
		SCOPED_TRACE(c.message);
		// The count leaves out the trailing null; the pattern allows any prefix without a colon,
		// then the message, then the usage line.
		EXPECT_EXIT(run_driver((int)v.size() - 1, v.data()),
		    testing::ExitedWithCode(1), std::string("^[^:\n]*: ") +
		    c.message + "\nusage: cctrace ");
	}
}

TEST_F(driver, UnsupportedAbiOfStartedCommand)
{
	fake.sv_names[PID] = "Linux a.out";
	EXPECT_EXIT(report_and_exit(run_driver(2, argv)),
	    testing::ExitedWithCode(1),
	    ": ABI Linux a.out for pid 100 is not supported\n"
	    "kill 100 9\ndetach 100 0 0\n$");
	// The refused command is killed before any database is written.
	EXPECT_NE(access(DB_FILE_NAME, F_OK), 0);
}

// Killed at its first stop: the file stays as it was.
TEST_F(driver, UnsupportedAbiLeavesAnExistingFileAsItWas)
{
	std::ofstream(dir + "/" DB_FILE_NAME) << "[\n\n]";
	fake.sv_names[PID] = "Linux a.out";
	EXPECT_EXIT(report_and_exit(run_driver(2, argv)),
	    testing::ExitedWithCode(1), "ABI Linux a.out for pid 100 is not "
	    "supported\n");
	EXPECT_EQ(db(), "[\n\n]");
}

TEST_F(driver, NormalRun)
{
	// Creates the source named by the command; TearDown removes it.
	fclose(fopen((dir + "/x.c").c_str(), "w"));
	fake_script_exec(PID, LWP, 10 * FAKE_PAGE, 8, "/usr/bin/cc",
	    { "cc", "-c", "x.c" }, { "PWD=" + dir });
	// An entry stop, then an exit stop flagged as an exec, then the exit: each is resumed, giving
	// three resume lines.
	fake_wait_trap(PID, SIGTRAP, LWP, PL_FLAG_SCE, 59, 3);
	fake_wait_trap(PID, SIGTRAP, LWP, PL_FLAG_SCX | PL_FLAG_EXEC, 59, 3);
	fake_wait_exit(PID);
	EXPECT_EXIT(report_and_exit(run_driver(2, argv)),
	    testing::ExitedWithCode(0),
	    "^resume 100 0\nresume 100 0\nresume 100 0\n$");
	std::vector<db_entry> entries;
	ASSERT_TRUE(parse_db(db(), &entries)) << db();
	// The directory comes from the scripted PWD, and the file is joined to it.
	EXPECT_EQ(entries, (std::vector<db_entry>{ { dir, dir + "/x.c",
	    { "cc", "-c", "x.c" } } }));
}

TEST_F(driver, RunWithoutCompilations)
{
	// With only an exit scripted, one resume happens and the array stays empty.
	fake_wait_exit(PID);
	EXPECT_EXIT(report_and_exit(run_driver(2, argv)),
	    testing::ExitedWithCode(0), "^resume 100 0\n$");
	std::vector<db_entry> entries;
	ASSERT_TRUE(parse_db(db(), &entries)) << db();
	EXPECT_TRUE(entries.empty());
}

}
