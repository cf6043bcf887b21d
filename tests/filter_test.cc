// --include and --exclude: paths compared by their text, made absolute and
// free of "." and "..", never through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "compdb/compdb.h"

namespace {

// Each case pairs an input with its expected text: ".." at the root stays at "/", so
// "/a/b/../../.." gives "/", while names that only contain dots, such as "..b" or "...", are kept.
TEST(FilterTest, NormalPaths)
{
	const struct {
		const char *path, *normal;
	} cases[] = {
		{ "/", "/" },
		{ "/a/b", "/a/b" },
		{ "/a/b/", "/a/b" },
		{ "//a///b", "/a/b" },
		{ "/a/./b/.", "/a/b" },
		{ "/a/b/../c", "/a/c" },
		{ "/a/b/../../..", "/" },
		{ "/../a", "/a" },
		{ "/a/..b/c..", "/a/..b/c.." },
		{ "/a/.../b", "/a/.../b" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(normal_path(c.path), c.normal) << c.path;
}

// options is shared by all tests, so clearing both lists after each one keeps one test's filters
// from leaking into the next.
struct Filters : ::testing::Test {
	void TearDown() override
	{
		options.include.clear();
		options.exclude.clear();
	}
};

TEST_F(Filters, IncludedAndNotExcluded)
{
	// A file is wanted when it lies under an include and under no exclude, matched by whole
	// components, so "/w/srcx/a.c" fails "/w/src". A relative file is joined to its directory
	// first: "/w/src/sub" with "../../lib/b.c" gives "/w/lib/b.c", which is wanted.
	options.include = { "/w/src", "/w/lib" };
	options.exclude = { "/w/src/vendor" };
	const struct {
		const char *directory, *file;
		bool wanted;
	} cases[] = {
		{ "/w", "/w/src/a.c", true },
		{ "/w/src", "a.c", true },
		{ "/w/src/sub", "../../lib/b.c", true },
		{ "/w", "/w/src", true },
		{ "/w", "/w/srcx/a.c", false },
		{ "/w", "/w/a.c", false },
		{ "/w/src", "../a.c", false },
		{ "/w", "/w/src/vendor/z.c", false },
		{ "/w/src", "./vendor/./z.c", false },
		{ "/w/src/vendor", "../a.c", true },
		{ "/w/src/vendor/x", "../../../lib/../src/vendor/q.c", false },
		{ "/tmp", "conftest.c", false },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.directory) + " " + c.file);
		EXPECT_EQ(source_wanted(c.directory, c.file), c.wanted);
	}
	// With no include left, anything not excluded is wanted.
	options.include.clear();
	EXPECT_TRUE(source_wanted("/tmp", "conftest.c"));
	EXPECT_FALSE(source_wanted("/w", "src/vendor/z.c"));
}

// Relative directories are taken from where cctrace started, as its PWD
// names it; the real path counts too, for compilers that run without PWD.
TEST_F(Filters, DirectoriesFromTheStartDirectory)
{
	char tmpl[] = "/tmp/cctrace-filter-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string top = tmpl;
	ASSERT_EQ(mkdir((top + "/real").c_str(), 0755), 0);
	ASSERT_EQ(symlink("real", (top + "/link").c_str()), 0);
	char *real = realpath((top + "/real").c_str(), nullptr);
	ASSERT_NE(real, nullptr);
	std::string real_top = real;
	free(real);

	char old[PATH_MAX];
	ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
	const char *old_pwd = getenv("PWD");
	std::string saved_pwd = old_pwd != nullptr ? old_pwd : "";
	// Working through the link, PWD and the kernel's real path name the same directory
	// differently.
	ASSERT_EQ(chdir((top + "/link").c_str()), 0);
	setenv("PWD", (top + "/link").c_str(), 1);

	// A relative filter is joined to PWD and normalised as text, so "vendor/../gen/" becomes
	// top/link/gen. An empty filter is refused with -1 and adds nothing.
	EXPECT_EQ(add_source_filter(&options.exclude, "vendor/../gen/"), 0);
	EXPECT_EQ(add_source_filter(&options.exclude, "/abs"), 0);
	EXPECT_EQ(add_source_filter(&options.exclude, ""), -1);
	EXPECT_EQ(options.exclude, (std::vector<std::string>{
	    top + "/link/gen", "/abs" }));
	// Once gen exists, "gen" also gets its real-path form, so a compile seen through either name
	// is excluded.
	ASSERT_EQ(mkdir((real_top + "/gen").c_str(), 0755), 0);
	options.exclude.clear();
	EXPECT_EQ(add_source_filter(&options.exclude, "gen"), 0);
	EXPECT_EQ(options.exclude, (std::vector<std::string>{
	    top + "/link/gen", real_top + "/gen" }));
	EXPECT_FALSE(source_wanted((top + "/link").c_str(), "gen/a.c"));
	EXPECT_FALSE(source_wanted(real_top.c_str(), "gen/a.c"));
	EXPECT_TRUE(source_wanted(real_top.c_str(), "a.c"));

	ASSERT_EQ(chdir(old), 0);
	setenv("PWD", saved_pwd.c_str(), 1);
	// Directories are removed innermost first, since rmdir needs them empty.
	rmdir((real_top + "/gen").c_str());
	unlink((top + "/link").c_str());
	rmdir((top + "/real").c_str());
	rmdir(top.c_str());
}

}  // namespace
