// End-to-end runs on the database file where room runs out: a small or
// read-only /tmp, a disk the build fills for a moment or to the end, -a on
// a nearly full disk, and no place at all for the copy.  Each runs in a
// private mount namespace with a small tmpfs.
#include "e2e-util.h"

namespace {

// Why a private mount namespace with a tmpfs cannot be had here, or "".
std::string
why_no_namespace(void)
{
	if (system("unshare -m --propagation private sh -c "
	    "'mount -t tmpfs -o size=4k none /mnt' 2>/dev/null") != 0)
		return "private mount namespaces with a tmpfs are not allowed here";
	return "";
}

// A command that mounts, from the directory it starts in, then runs argv
// there, in a private mount namespace, then the shell command after; its
// status is argv's.
std::vector<std::string>
mounted(const std::string &mounts, const std::vector<std::string> &argv,
    const std::string &after = "")
{
	std::vector<std::string> v = { "unshare", "-m", "--propagation",
	    "private", "sh", "-c", mounts + " || exit 99; \"$0\" \"$@\"; "
	    "s=$?; " + after + " exit $s" };

	v.insert(v.end(), argv.begin(), argv.end());
	return v;
}

// A shell loop that runs the stand-in compiler n times on a.c, each with an
// argument of pad bytes.
std::string
compiles(int n, size_t pad, const std::string &tag = "")
{
	return "i=0; while [ $i -lt " + std::to_string(n) + " ]; do "
	    "i=$((i + 1)); cc -c a.c -DN=" + tag + "$i -DPAD=" +
	    std::string(pad, 'x') + "; done";
}

class E2eSpace : public E2e {
protected:
	void
	SetUp() override
	{
		std::string why = why_no_namespace();

		if (!why.empty())
			GTEST_SKIP() << why;
		E2e::SetUp();
		// A compiler that does nothing: /tmp is the test's to fill.
		mkdir(path("bin").c_str(), 0755);
		ASSERT_EQ(symlink("/bin/true", path("bin/cc").c_str()), 0);
	}

	// cctrace with opts on a shell running script, with the stand-in
	// compiler first along PATH.
	std::vector<std::string>
	tool_sh(const std::vector<std::string> &opts, const std::string &script)
	{
		std::vector<std::string> v = { CCTRACE_BIN };

		v.insert(v.end(), opts.begin(), opts.end());
		v.insert(v.end(), { "sh", "-c", "PATH=" + path("bin") +
		    ":$PATH; " + script });
		return v;
	}
};

// The copy is made beside the file: a /tmp that is read-only or too small
// for the database costs nothing.
TEST_F(E2eSpace, CopyLivesOnTheFilesOwnFileSystem)
{
	// The test's directory is moved to where it was, under the new /tmp.
	const std::string small_tmp = "mount --bind . /mnt && mount -t tmpfs "
	    "-o size=64k none /tmp && mkdir -p " + dir + " && mount --move "
	    "/mnt " + dir + " && cd " + dir;
	const std::string tmps[] = { small_tmp, small_tmp +
	    " && mount -o remount,ro /tmp" };

	for (const std::string &mounts : tmps) {
		SCOPED_TRACE(mounts);
		std::vector<db_entry> db;

		unlink(path("compile_commands.json").c_str());
		run_result r = run_in(dir, mounted(mounts, tool_sh({},
		    compiles(40, 4000))));

		EXPECT_TRUE(exited_with(r, 0)) << describe(r);
		EXPECT_EQ(r.err, "");
		ASSERT_NO_FATAL_FAILURE(read_db(dir, &db));
		EXPECT_EQ(db.size(), 40u);
	}
}

// A build that fills the disk for a moment gets a whole database: it is
// written again from the copy at the end.  One that leaves it full gets
// status 1 and a valid database of the entries that fitted.
TEST_F(E2eSpace, FullDiskDuringTheBuild)
{
	const struct {
		const char *what;
		const char *after;
		int status;
		const char *err;
	} cases[] = {
		{ "for a moment", "rm big; ", 0, "cctrace: compile_commands.json "
		    "could not be written during the build (No space left on "
		    "device); written again\n" },
		{ "to the end", "", 1, "cctrace: cannot write "
		    "compile_commands.json: No space left on device\n" },
	};

	mkdir(path("small").c_str(), 0755);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<db_entry> db;

		run_result r = run_in(dir, mounted("mount -t tmpfs -o size=64k "
		    "none small && cp a.c small && cd small", tool_sh({},
		    compiles(2, 1000, "a") + "; dd if=/dev/zero of=big bs=4k "
		    "count=100 2>/dev/null; " + compiles(3, 5000, "b") + "; " +
		    c.after + compiles(2, 5000, "c") + "; touch ../after"),
		    "mkdir -p ../small-db && cp compile_commands.json ../small-db;"));

		EXPECT_TRUE(exited_with(r, c.status)) << describe(r);
		EXPECT_EQ(r.err, c.err);
		EXPECT_TRUE(exists(path("after")));
		unlink(path("after").c_str());
		// The tmpfs has gone with the namespace: the file is read as
		// the command copied it.
		ASSERT_NO_FATAL_FAILURE(read_db(path("small-db"), &db));
		std::vector<std::string> defines, all = { "-DN=a1", "-DN=a2",
		    "-DN=b1", "-DN=b2", "-DN=b3", "-DN=c1", "-DN=c2" };
		for (const db_entry &e : db)
			defines.push_back(e.arguments[3]);
		// Those that fitted: what the copy's room gave back too.
		if (c.status != 0 && defines.size() >= 2 &&
		    defines.size() < all.size())
			all.resize(defines.size());
		EXPECT_EQ(defines, all);
	}
}

// -a on a disk with about 4 KiB free: a compact database of 90 entries
// that another tool wrote keeps every one of them, whatever does not fit of
// this run's.
TEST_F(E2eSpace, AppendOnAFullDiskKeepsEveryOldEntry)
{
	std::string old = "[";
	std::vector<db_entry> want, db;

	for (int i = 0; i < 90; i++) {
		std::string f = "f" + std::to_string(i) + ".c";

		old += std::string(i > 0 ? "," : "") + "{\"directory\":\"/w\","
		    "\"file\":\"" + f + "\",\"arguments\":[\"cc\",\"-c\",\"" + f +
		    "\"]}";
		want.push_back({ "/w", f, { "cc", "-c", f } });
	}
	spew(path("old.json"), old + "]\n");
	mkdir(path("small").c_str(), 0755);
	run_result r = run_in(dir, mounted("mount -t tmpfs -o size=64k none "
	    "small && cp a.c small && cp old.json small/compile_commands.json "
	    "&& cd small && { dd if=/dev/zero of=filler bs=1k 2>/dev/null; "
	    "truncate -s -4K filler; }", tool_sh({ "-a" }, compiles(20, 1000)),
	    "cp compile_commands.json ../kept.json;"));

	EXPECT_TRUE(exited_with(r, 1)) << describe(r);
	EXPECT_EQ(r.err, "cctrace: cannot write compile_commands.json: No "
	    "space left on device\n");
	std::string text = slurp(path("kept.json"));
	ASSERT_TRUE(parse_db(text, &db)) << text;
	ASSERT_GE(db.size(), 90u);
	db.resize(90);
	EXPECT_EQ(db, want);
}

// No place takes the copy (a read-only directory, no TMPDIR, a read-only
// /tmp): said once, and the entries reach the file all the same; --all's
// final file is written in place from the file itself.
TEST_F(E2eSpace, NoPlaceForTheCopy)
{
	std::string why = why_not_as_nobody();
	struct stat before, after;
	std::vector<db_entry> db;

	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	mkdir(path("ro").c_str(), 0755);
	spew(path("ro/a.c"), a_source);
	spew(path("ro/compile_commands.json"), "");
	ASSERT_EQ(chown(path("ro/compile_commands.json").c_str(), 65534, 65534),
	    0);
	ASSERT_EQ(stat(path("ro/compile_commands.json").c_str(), &before), 0);
	std::vector<std::string> cmd = traced_as_nobody({ "--all", "sh", "-c",
	    "PATH=" + path("bin") + ":$PATH; cc -c a.c; cc -c a.c" });
	run_result r = run_in(path("ro"), mounted("mount --bind " + dir + " " +
	    dir + " && mount --rbind /tmp /tmp && mount -o remount,bind,ro "
	    "/tmp && unset TMPDIR", cmd));

	EXPECT_TRUE(exited_with(r, 0)) << describe(r);
	EXPECT_EQ(r.err, "cctrace: cannot make a copy of compile_commands.json: "
	    "Read-only file system\n");
	ASSERT_NO_FATAL_FAILURE(read_db(path("ro"), &db));
	EXPECT_EQ(db.size(), 1u);
	ASSERT_EQ(stat(path("ro/compile_commands.json").c_str(), &after), 0);
	EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
