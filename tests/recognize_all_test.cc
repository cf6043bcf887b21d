// What --all takes for a compile: compiler and wrapper names, sources by
// suffix and -x, the values of options (GCC's and nvcc's), runs that
// compile nothing, the entries of a command, from files made in a scratch
// directory, and response files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compdb/compdb.h"
#include "platform-fake.h"
#include "tracer/platform.h"
#include "test-util.h"

namespace {

TEST(AllNames, CompilersWrappersAndOthers)
{
	const struct {
		const char *name;
		program_kind kind;
	} cases[] = {
		// The six base names, with a directory, a target prefix, a
		// version suffix, or FreeBSD's ports style.
		{ "cc", PROGRAM_COMPILER },
		{ "c++", PROGRAM_COMPILER },
		{ "gcc", PROGRAM_COMPILER },
		{ "g++", PROGRAM_COMPILER },
		{ "clang", PROGRAM_COMPILER },
		{ "clang++", PROGRAM_COMPILER },
		{ "/usr/bin/c++", PROGRAM_COMPILER },
		{ "/usr/lib/ccache/gcc", PROGRAM_COMPILER },
		{ "x86_64-linux-gnu-gcc", PROGRAM_COMPILER },
		{ "arm-none-eabi-g++", PROGRAM_COMPILER },
		{ "aarch64-unknown-freebsd13-clang++", PROGRAM_COMPILER },
		{ "gcc-12", PROGRAM_COMPILER },
		{ "clang++-14", PROGRAM_COMPILER },
		{ "clang-14.0.6", PROGRAM_COMPILER },
		{ "x86_64-linux-gnu-g++-12", PROGRAM_COMPILER },
		{ "gcc12", PROGRAM_COMPILER },
		{ "g++12", PROGRAM_COMPILER },
		{ "clang15", PROGRAM_COMPILER },
		{ "clang++15", PROGRAM_COMPILER },
		{ "x86_64-portbld-freebsd13.2-gcc12", PROGRAM_COMPILER },
		{ "c99-gcc", PROGRAM_COMPILER },
		// Fortran, CUDA and vendors' drivers, by the same rules.
		{ "gfortran", PROGRAM_COMPILER },
		{ "x86_64-linux-gnu-gfortran-12", PROGRAM_COMPILER },
		{ "flang-new-19", PROGRAM_COMPILER },
		{ "flang", PROGRAM_COMPILER },
		{ "ifx", PROGRAM_COMPILER },
		{ "ifort", PROGRAM_COMPILER },
		{ "nvfortran", PROGRAM_COMPILER },
		{ "crayftn", PROGRAM_COMPILER },
		{ "f77", PROGRAM_COMPILER },
		{ "f95", PROGRAM_COMPILER },
		{ "nvcc", PROGRAM_COMPILER },
		{ "/usr/local/cuda/bin/nvcc", PROGRAM_COMPILER },
		{ "icx", PROGRAM_COMPILER },
		{ "icpx", PROGRAM_COMPILER },
		{ "icc", PROGRAM_COMPILER },
		{ "icpc", PROGRAM_COMPILER },
		{ "dpcpp", PROGRAM_COMPILER },
		{ "nvc", PROGRAM_COMPILER },
		{ "nvc++", PROGRAM_COMPILER },
		{ "pgcc", PROGRAM_COMPILER },
		{ "armclang", PROGRAM_COMPILER },
		{ "armclang++", PROGRAM_COMPILER },
		{ "xlc", PROGRAM_COMPILER },
		{ "xlc++", PROGRAM_COMPILER },
		{ "xlclang", PROGRAM_COMPILER },
		{ "xlclang++", PROGRAM_COMPILER },
		{ "ibm-clang", PROGRAM_COMPILER },
		{ "ibm-clang++", PROGRAM_COMPILER },
		{ "tcc", PROGRAM_COMPILER },
		{ "/opt/bin/x86_64-linux-gnu-tcc-0.9", PROGRAM_COMPILER },
		{ "emcc", PROGRAM_COMPILER },
		{ "em++", PROGRAM_COMPILER },
		{ "zig", PROGRAM_MULTICALL },
		{ "/usr/bin/zig-0.11", PROGRAM_MULTICALL },
		// --compiler names take the same prefixes and suffixes; one
		// with a "/" names a program by its path alone.
		{ "tinycc", PROGRAM_COMPILER },
		{ "arm-none-eabi-tinycc-2", PROGRAM_COMPILER },
		{ "mine", PROGRAM_OTHER },
		{ "./mine", PROGRAM_OTHER },
		{ "ccache", PROGRAM_WRAPPER },
		{ "/usr/bin/sccache", PROGRAM_WRAPPER },
		{ "distcc", PROGRAM_WRAPPER },
		{ "icecc", PROGRAM_WRAPPER },
		// Preprocessors, GCC's own helpers, tools named alike.
		{ "cpp", PROGRAM_OTHER },
		{ "clang-cpp", PROGRAM_OTHER },
		{ "clang-cpp-14", PROGRAM_OTHER },
		{ "cc1", PROGRAM_OTHER },
		{ "cc1plus", PROGRAM_OTHER },
		{ "f951", PROGRAM_OTHER },
		{ "cicc", PROGRAM_OTHER },
		{ "ptxas", PROGRAM_OTHER },
		{ "cudafe++", PROGRAM_OTHER },
		{ "zigcc", PROGRAM_OTHER },
		{ "c++1", PROGRAM_OTHER },
		{ "collect2", PROGRAM_OTHER },
		{ "gcc-ar", PROGRAM_OTHER },
		{ "gcc-ar-12", PROGRAM_OTHER },
		{ "clang-tidy", PROGRAM_OTHER },
		{ "clang-format-14", PROGRAM_OTHER },
		{ "clang-cl", PROGRAM_OTHER },
		{ "c++filt", PROGRAM_OTHER },
		{ "mycc", PROGRAM_OTHER },
		{ "xgcc", PROGRAM_OTHER },
		{ "gcc-", PROGRAM_OTHER },
		{ "gcc-beta", PROGRAM_OTHER },
		{ "gcc.exe", PROGRAM_OTHER },
		{ "ccache-swig", PROGRAM_OTHER },
		{ "/usr/bin/", PROGRAM_OTHER },
		{ "", PROGRAM_OTHER },
		{ "ld", PROGRAM_OTHER },
	};

	options.compilers = { "tinycc", "./mine", "/opt/mine", "" };
	for (const auto &c : cases)
		EXPECT_EQ(program_kind_of(c.name), c.kind) << c.name;
	options.compilers.clear();
	EXPECT_EQ(program_kind_of("tinycc"), PROGRAM_OTHER);
	EXPECT_EQ(program_kind_of(nullptr), PROGRAM_OTHER);
}

TEST(AllNames, WrapperCountsOnlyBeforeACompiler)
{
	const struct {
		const char *argv0, *argv1;
		int index;
	} cases[] = {
		{ "gcc", "-c", 0 },
		{ "gcc", nullptr, 0 },
		{ "ccache", "gcc", 1 },
		{ "distcc", "/usr/bin/clang++-14", 1 },
		{ "ccache", "-s", -1 },
		{ "ccache", nullptr, -1 },
		{ "ccache", "distcc", -1 },
		{ "sccache", "ld", -1 },
		{ "true", "gcc", -1 },
		{ "ccache", "nvcc", 1 },
		// zig is a compiler in two of its commands.
		{ "zig", "cc", 0 },
		{ "/usr/bin/zig", "c++", 0 },
		{ "zig", "build-exe", -1 },
		{ "zig", nullptr, -1 },
		{ "ccache", "zig", -1 },
	};

	for (const auto &c : cases)
		EXPECT_EQ(compiler_index(c.argv0, c.argv1), c.index)
		    << c.argv0 << " " << (c.argv1 ? c.argv1 : "(end)");
}

struct args_case {
	std::vector<std::string> args;	// from the compiler on
	std::vector<std::string> sources;
	std::string output = "";	// "" for none
	bool compiles = true;
};

void
check_args(const args_case &c)
{
	std::vector<const char *> args;
	std::vector<std::string> sources;
	compile_args parts;

	for (const std::string &a : c.args)
		args.push_back(a.c_str());
	read_compile_args(args.data(), (int)args.size(), &parts);
	for (int i : parts.sources)
		sources.push_back(c.args[i]);
	EXPECT_EQ(sources, c.sources);
	EXPECT_EQ(parts.output != nullptr ? parts.output : "", c.output);
	EXPECT_EQ(parts.compiles, c.compiles);
}

TEST(AllArgs, SourcesBySuffix)
{
	const std::vector<std::string> yes = { "x.c", "x.cc", "x.cp",
	    "x.cpp", "x.cxx", "x.c++", "x.C", "x.CC", "x.CPP", "x.CXX",
	    "x.C++", "x.m", "x.M", "x.mm", "x.s", "x.S", "x.sx", "x.cppm",
	    "x.ixx", "x.ccm", "x.cxxm", "x.c++m", "x.mpp", "x.cu", "x.hip",
	    "x.cl", "x.clcpp", "x.f", "x.F", "x.for", "x.FOR", "x.ftn",
	    "x.FTN", "x.f77", "x.F77", "x.f90", "x.F90", "x.f95", "x.F95",
	    "x.f03", "x.F03", "x.f08", "x.F08", "x.fpp", "x.FPP",
	    "dir.d/x.c", "/abs/x.cpp" };
	const std::vector<std::string> no = { "x.h", "x.hpp", "x.o", "x.i",
	    "x.ii", "x.mi", "x.mii", "x.CP", "x.pcm", "x.mod", "x.a", "x.so",
	    "c", "x.c.o", "xc", "@x.c", "-" };

	for (const std::string &s : yes) {
		SCOPED_TRACE(s);
		check_args({ { "cc", "-c", s }, { s } });
	}
	for (const std::string &s : no) {
		SCOPED_TRACE(s);
		check_args({ { "cc", "-c", s }, {} });
	}
	// Every source, in order, whatever stands between them.
	check_args({ { "cc", "b.c", "-O2", "x.o", "a.cpp", "-lm", "s.S" },
	    { "b.c", "a.cpp", "s.S" } });
}

TEST(AllArgs, SourcesByLanguage)
{
	const args_case cases[] = {
		{ { "cc", "-x", "c", "prog" }, { "prog" } },
		{ { "cc", "-xc++", "t.h", "u.inl" }, { "t.h", "u.inl" } },
		{ { "cc", "--language", "objective-c", "m" }, { "m" } },
		{ { "cc", "--language=c", "m" }, { "m" } },
		{ { "cc", "-x", "assembler-with-cpp", "start.asm" },
		    { "start.asm" } },
		{ { "cc", "-x", "c++-header", "pch.hxx" }, { "pch.hxx" } },
		{ { "cc", "-x", "cpp-output", "a.i" }, { "a.i" } },
		// The language ends at -x none, or changes at the next -x.
		{ { "cc", "-x", "c", "a", "-x", "none", "b", "c.c" },
		    { "a", "c.c" } },
		{ { "cc", "-x", "c", "a", "-xnone", "b.o" }, { "a" } },
		{ { "clang++", "-x", "c++-module", "m.mod" }, { "m.mod" } },
		{ { "clang++", "-x", "cuda", "k.txt", "-xhip", "h.txt" },
		    { "k.txt", "h.txt" } },
		{ { "gfortran", "-x", "f95-cpp-input", "m.inc" }, { "m.inc" } },
		{ { "gcc", "-x", "f77", "old.src" }, { "old.src" } },
		{ { "cc", "-x", "cuda", "k.cu", "-x", "c", "k.c" },
		    { "k.cu", "k.c" } },
		// Other languages take even a C suffix.
		{ { "cc", "-x", "ada", "a.c" }, {} },
		{ { "gcc", "-x", "go", "a.c", "-x", "none", "b.f90" },
		    { "b.f90" } },
		// Fortran's module directories are no sources.
		{ { "gfortran", "-J", "m.f", "-c", "a.f90" }, { "a.f90" } },
		{ { "ifx", "-module", "m.f", "-c", "a.f90" }, { "a.f90" } },
		{ { "flang-new", "-module-dir", "m.f", "a.f90" }, { "a.f90" } },
		// zig cc's arguments follow its command.
		{ { "zig", "cc", "-c", "a.c", "-o", "x.c" }, { "a.c" }, "x.c" },
		{ { "zig", "c++", "-target", "x.cc", "b.cc" }, { "b.cc" } },
		// Standard input and response files are no files.
		{ { "cc", "-x", "c", "-", "@opts" }, {} },
		{ { "cc", "a.c", "-x" }, { "a.c" } },
	};

	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(i);
		check_args(cases[i]);
	}
}

// The value of an option that takes one is no source, however it is named.
TEST(AllArgs, OptionValuesAreNoSources)
{
	const std::vector<std::vector<std::string>> options = {
		{ "-o" }, { "--output" }, { "-MF" }, { "-MT" }, { "-MQ" },
		{ "-MJ" }, { "-include" }, { "-imacros" }, { "-include-pch" },
		{ "-I" }, { "-isystem" }, { "-iquote" }, { "-idirafter" },
		{ "-isysroot" }, { "--sysroot" }, { "-D" }, { "-U" }, { "-A" },
		{ "-L" }, { "-l" }, { "-u" }, { "-e" }, { "-z" }, { "-T" },
		{ "-B" }, { "-F" }, { "-aux-info" }, { "-dumpbase" },
		{ "-dumpdir" }, { "-wrapper" }, { "-specs" }, { "--param" },
		{ "-Xlinker" }, { "-Xassembler" }, { "-Xpreprocessor" },
		{ "-Xclang" }, { "-Xarch_arm64" }, { "-Xopenmp-target=x86_64" },
		{ "-mllvm" }, { "-target" }, { "-arch" }, { "-ivfsoverlay" },
		{ "-serialize-diagnostics" }, { "--include" },
		{ "--include-directory" }, { "--define-macro" }, { "--for-linker" },
		// Options with more than one value.
		{ "-segaddr", "seg" }, { "-sectcreate", "seg", "sect" },
	};

	for (const auto &o : options) {
		SCOPED_TRACE(o[0]);
		args_case c = { { "cc" }, { "a.c" } };
		c.args.insert(c.args.end(), o.begin(), o.end());
		c.args.insert(c.args.end(), { "v.c", "a.c" });
		if (o[0] == "-o" || o[0] == "--output")
			c.output = "v.c";
		check_args(c);
	}
	// A value that looks like an option is a value all the same.
	check_args({ { "cc", "-Xlinker", "-o", "-Xlinker", "x.c", "a.c" },
	    { "a.c" } });
	check_args({ { "cc", "-Xclang", "-x", "-Xclang", "c", "a.c", "m" },
	    { "a.c" } });
	// Joined values.
	check_args({ { "cc", "-Iinc.c", "-DX=y.c", "-MFd.c", "a.c" },
	    { "a.c" } });
}

TEST(AllArgs, OutputAndRunsThatCompileNothing)
{
	const args_case cases[] = {
		{ { "cc", "-c", "a.c", "-o", "a.o" }, { "a.c" }, "a.o" },
		{ { "cc", "-c", "a.c", "-oa.o" }, { "a.c" }, "a.o" },
		{ { "cc", "-c", "a.c", "--output=obj/a.o" }, { "a.c" },
		    "obj/a.o" },
		{ { "cc", "-o", "x", "a.c", "-o", "y" }, { "a.c" }, "y" },
		{ { "cc", "-c", "a.c", "-o" }, { "a.c" } },
		{ { "clang", "-objcmt-migrate-literals", "-c", "a.m" },
		    { "a.m" } },
		// Preprocessing and dependency listing compile nothing;
		// -MD and -MMD do as they compile.
		{ { "cc", "-E", "a.c" }, { "a.c" }, "", false },
		{ { "cc", "--preprocess", "a.c" }, { "a.c" }, "", false },
		{ { "cc", "-M", "a.c" }, { "a.c" }, "", false },
		{ { "cc", "-MM", "a.c" }, { "a.c" }, "", false },
		{ { "cc", "-M", "-MD", "-c", "a.c" }, { "a.c" }, "", false },
		{ { "cc", "--user-dependencies", "a.c" }, { "a.c" }, "", false },
		{ { "cc", "-###", "-c", "a.c" }, { "a.c" }, "", false },
		{ { "cc", "-MD", "-c", "a.c" }, { "a.c" } },
		{ { "cc", "-MMD", "-MF", "a.d", "-c", "a.c" }, { "a.c" } },
		{ { "cc", "-Wp,-MD,a.d", "-c", "a.c" }, { "a.c" } },
		// An empty word anywhere: the drivers fail, nothing counts.
		{ { "cc", "-c", "a.c", "" }, { }, "", false },
		{ { "cc", "", "-c", "a.c", "-o", "a.o" }, { }, "", false },
		{ { "cc", "-D", "", "-c", "a.c" }, { }, "", false },
		{ { "cc", "-c", "a.c", "-o", "" }, { }, "", false },
	};

	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(i);
		check_args(cases[i]);
	}
}

// nvcc reads its own options: values by its --help, joined by "=" or
// following; -x for every input wherever it stands; no response file.
TEST(AllArgs, Nvcc)
{
	const args_case cases[] = {
		{ { "nvcc", "-c", "k.cu", "-o", "k.o" }, { "k.cu" }, "k.o" },
		{ { "nvcc", "-c", "a.cu", "b.cpp", "c.c", "d.cc", "e.cxx",
		    "f.C", "g.f90", "h.o" },
		    { "a.cu", "b.cpp", "c.c", "d.cc", "e.cxx" } },
		{ { "nvcc", "-ccbin", "x.cu", "-Xcompiler", "y.cu",
		    "-Xlinker", "z.cu", "-gencode", "w.cu", "-arch", "v.cu",
		    "-code", "u.cu", "-I", "t.cu", "-odir", "s.cu", "-MF",
		    "r.cu", "--compiler-bindir", "q.cu", "-optf", "p.cu",
		    "--options-file", "o.cu", "-include", "n.cu", "-isystem",
		    "m.cu", "-l", "l.cu", "-t", "k.cu", "-qpp-config", "j.cu",
		    "-c", "a.cu" }, { "a.cu" } },
		{ { "nvcc", "-ccbin=g++-11", "--output-file=k.o", "-c",
		    "-Xcompiler=-fPIC", "k.cu" }, { "k.cu" }, "k.o" },
		{ { "nvcc", "-o=k.o", "-c", "k.cu" }, { "k.cu" }, "k.o" },
		{ { "nvcc", "-Iinc", "-DX", "-O3", "-c", "k.cu" }, { "k.cu" } },
		{ { "nvcc", "-c", "k.txt", "-x", "cu" }, { "k.txt" } },
		{ { "nvcc", "--x=c++", "-c", "k.txt", "l.txt" },
		    { "k.txt", "l.txt" } },
		{ { "nvcc", "-c", "@k.cu", "@opts" }, {} },
		{ { "nvcc", "-E", "k.cu" }, { "k.cu" }, "", false },
		{ { "nvcc", "-M", "k.cu" }, { "k.cu" }, "", false },
		{ { "nvcc", "--dryrun", "-c", "k.cu" }, { "k.cu" }, "", false },
		{ { "nvcc", "-MD", "-c", "k.cu" }, { "k.cu" } },
		{ { "nvcc", "-c", "k.cu", "" }, {}, "", false },
		{ { "nvcc", "-c", "k.cu", "-o" }, { "k.cu" } },
	};

	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(i);
		check_args(cases[i]);
	}
}

// The entries of a whole command: its files as the compiler sees them.
class AllCommand : public testing::Test {
protected:
	static std::string scratch;

	static void
	SetUpTestSuite()
	{
		scratch = make_source_dir("recognize_all_test");
		ASSERT_NE(scratch, "");
		for (const char *f : { "a.c", "b.cpp", "s.S", "prog" })
			fclose(fopen((scratch + "/" + f).c_str(), "w"));
		ASSERT_EQ(mkdir((scratch + "/dir.c").c_str(), 0755), 0);
	}

	static void
	TearDownTestSuite()
	{
		std::string cmd = "rm -rf '" + scratch + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}
};

std::string AllCommand::scratch;

TEST_F(AllCommand, OneFilePerExistingSource)
{
	const struct {
		std::vector<std::string> argv;
		int first;
		std::vector<std::string> files;	// relative to scratch
		const char *output;
	} cases[] = {
		{ { "cc", "-c", "a.c", "b.cpp", "s.S" }, 0,
		    { "a.c", "b.cpp", "s.S" }, nullptr },
		{ { "cc", "-c", "a.c", "-o", "a.o" }, 0, { "a.c" }, "a.o" },
		// Only the sources that exist count, also for the output.
		{ { "cc", "-c", "a.c", "gone.c", "dir.c", "-o", "a.o" }, 0,
		    { "a.c" }, "a.o" },
		{ { "cc", "gone.c", "-o", "a.o" }, 0, {}, nullptr },
		{ { "ccache", "g++", "-c", "b.cpp", "-o", "b.o" }, 1,
		    { "b.cpp" }, "b.o" },
		{ { "cc", "-x", "c", "prog", "-x", "none", "a.c" }, 0,
		    { "prog", "a.c" }, nullptr },
		{ { "cc", "-E", "a.c" }, 0, {}, nullptr },
		{ { "cc", "a.o", "-o", "prog" }, 0, {}, nullptr },
		{ { "ccache" }, 1, {}, nullptr },
	};

	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(i);
		const auto &c = cases[i];
		string_list_ptr argv = make_list(c.argv);
		string_list_ptr envp = make_list({ "PWD=" + scratch });
		char *directory = nullptr, *output = nullptr;
		string_list *files = nullptr, *arguments = nullptr;

		bool found = recognize_all_command(argv.get(), c.first,
		    envp.get(), nullptr, &directory, &files, &output,
		    &arguments);
		malloc_ptr<char> dir_owner(directory), output_owner(output);
		string_list_ptr files_owner(files), arguments_owner(arguments);
		EXPECT_EQ(arguments, nullptr);
		ASSERT_EQ(found, !c.files.empty());
		if (!found)
			continue;
		EXPECT_EQ(directory, scratch);
		std::vector<std::string> got, want;
		cJSON *item;
		cJSON_ArrayForEach(item, files)
			got.push_back(cJSON_GetStringValue(item));
		for (const std::string &f : c.files)
			want.push_back(scratch + "/" + f);
		EXPECT_EQ(got, want);
		EXPECT_STREQ(output, c.output);
	}
}

}  // namespace

namespace {

// Response files, read in a scratch directory that stands for the
// compiler's view: their words in place of the word that names them, as
// GCC and clang read them; what cannot be read stays a literal word.
class ResponseFiles : public testing::Test {
protected:
	static constexpr pid_t PID = 100;
	std::string scratch;
	proc_cwd_info cwd{};

	void
	SetUp() override
	{
		fake_reset();
		scratch = make_source_dir("respfile_test");
		ASSERT_NE(scratch, "");
		for (const char *f : { "a.c", "b.cpp", "k.cu" })
			put(f, "");
		fake_cwd(PID, scratch, scratch);
		cwd = fake.cwds[PID];
	}

	void
	TearDown() override
	{
		std::string cmd = "rm -rf '" + scratch + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	void
	put(const std::string &name, const std::string &text)
	{
		FILE *f = fopen((scratch + "/" + name).c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs(text.c_str(), f);
		fclose(f);
	}

	// args with its response files read; args themselves where none
	// could be.
	std::vector<std::string>
	expand(const std::vector<std::string> &args, int first = 0)
	{
		std::vector<const char *> v;
		std::vector<std::string> got;
		cJSON *item;

		for (const std::string &a : args)
			v.push_back(a.c_str());
		string_list_ptr out(expand_response_files(v.data(),
		    (int)v.size(), first, scratch.c_str(), &cwd));
		if (out == nullptr)
			return args;
		cJSON_ArrayForEach(item, out.get())
			got.push_back(cJSON_GetStringValue(item));
		return got;
	}
};

TEST_F(ResponseFiles, WordsAsTheDriversReadThem)
{
	const struct {
		const char *text;
		std::vector<std::string> words;
	} cases[] = {
		{ "-c a.c", { "-c", "a.c" } },
		{ "  -O2\n\t-g\r\n-c\v\fa.c  \n", { "-O2", "-g", "-c", "a.c" } },
		{ "\"-DB=two words\" '-DC=single quoted'",
		    { "-DB=two words", "-DC=single quoted" } },
		{ "-DA=a\"b c\"d'e f'", { "-DA=ab cde f" } },
		// A backslash takes the next character, in quotes too.
		{ "-DD=back\\ slash '-DE=x\\y' \"-DF=q\\\"d\" -DG=\\\\",
		    { "-DD=back slash", "-DE=xy", "-DF=q\"d", "-DG=\\" } },
		{ "\"it's\" 'say \"hi\"'", { "it's", "say \"hi\"" } },
		// No comments; an empty word is dropped, as clang does.
		{ "# -DX \"\" '' -c", { "#", "-DX", "-c" } },
		{ "", {} },
		{ "-c a.c\n-DX=after", { "-c", "a.c", "-DX=after" } },
		// An unfinished quote ends with the file.
		{ "-c \"a.c", { "-c", "a.c" } },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		put("w.rsp", c.text);
		std::vector<std::string> want = { "cc" };
		want.insert(want.end(), c.words.begin(), c.words.end());
		want.push_back("-o");
		want.push_back("x.o");
		EXPECT_EQ(expand({ "cc", "@w.rsp", "-o", "x.o" }), want);
	}
	// Text after a NUL is not read, as GCC reads a file.
	std::string text("-c a.c\0-DHIDDEN", 15);
	FILE *f = fopen((scratch + "/nul.rsp").c_str(), "w");
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
	EXPECT_EQ(expand({ "cc", "@nul.rsp" }),
	    (std::vector<std::string>{ "cc", "-c", "a.c" }));
}

TEST_F(ResponseFiles, NestedMissingAndUnreadable)
{
	put("outer.rsp", "-O2 @sub/inner.rsp -c");
	ASSERT_EQ(mkdir((scratch + "/sub").c_str(), 0755), 0);
	// Relative names start where the compiler runs, not at the file.
	put("sub/inner.rsp", "@last.rsp b.cpp");
	put("last.rsp", "-DLAST");
	put("self.rsp", "-DX @self.rsp a.c");
	put("loop1.rsp", "-D1 @loop2.rsp");
	put("loop2.rsp", "-D2 @loop1.rsp");
	put("big.rsp", std::string(100, 'x'));
	ASSERT_EQ(mkfifo((scratch + "/fifo.rsp").c_str(), 0644), 0);
	const struct {
		std::vector<std::string> args;
		std::vector<std::string> want;
	} cases[] = {
		{ { "cc", "@outer.rsp" },
		    { "cc", "-O2", "-DLAST", "b.cpp", "-c" } },
		{ { "cc", "@" + scratch + "/last.rsp", "a.c" },
		    { "cc", "-DLAST", "a.c" } },
		// A file that names itself, at any depth, stays a word.
		{ { "cc", "@self.rsp" }, { "cc", "-DX", "@self.rsp", "a.c" } },
		{ { "cc", "@loop1.rsp" },
		    { "cc", "-D1", "-D2", "@loop1.rsp" } },
		// Missing, a directory, a FIFO (never waited on), "@": words.
		{ { "cc", "@gone.rsp", "a.c" }, { "cc", "@gone.rsp", "a.c" } },
		{ { "cc", "@sub", "@fifo.rsp", "@", "a.c" },
		    { "cc", "@sub", "@fifo.rsp", "@", "a.c" } },
		{ { "cc", "@gone.rsp", "@last.rsp" },
		    { "cc", "@gone.rsp", "-DLAST" } },
		// Item 0 and a wrapper's words are not the compiler's.
		{ { "@last.rsp", "@last.rsp" }, { "@last.rsp", "-DLAST" } },
		{ { "ccache", "@last.rsp", "@last.rsp" },
		    { "ccache", "@last.rsp", "-DLAST" } },
	};

	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(expand(cases[i].args, cases[i].args[0] == "ccache" ?
		    1 : 0), cases[i].want);
	}

	// Bounded like the vectors: a file past what is left stays a word.
	fake.exec_limits.total_max = 99;
	EXPECT_EQ(expand({ "cc", "@last.rsp", "@big.rsp" }),
	    (std::vector<std::string>{ "cc", "-DLAST", "@big.rsp" }));
	// Nothing is read for a compiler with other rights than the tool's,
	// nor where the kernel could not say where it runs.
	fake.other_rights.insert(PID);
	EXPECT_EQ(expand({ "cc", "@last.rsp" }),
	    (std::vector<std::string>{ "cc", "@last.rsp" }));
	std::vector<const char *> v = { "cc", "@last.rsp" };
	EXPECT_EQ(expand_response_files(v.data(), 2, 0, scratch.c_str(),
	    nullptr), nullptr);
}

// nvcc reads --options-file (-optf), a list of files separated by commas,
// and no @file; single quotes are no quotes to it.
TEST_F(ResponseFiles, NvccOptionsFiles)
{
	put("o1", "-DONE 'q'");
	put("o2", "-optf o3 -c");
	put("o3", "k.cu");
	const struct {
		std::vector<std::string> args;
		std::vector<std::string> want;
	} cases[] = {
		{ { "nvcc", "-optf", "o1", "k.cu" },
		    { "nvcc", "-DONE", "'q'", "k.cu" } },
		{ { "nvcc", "--options-file", "o1,o2" },
		    { "nvcc", "-DONE", "'q'", "k.cu", "-c" } },
		{ { "nvcc", "--options-file=o2", "-o", "k.o" },
		    { "nvcc", "k.cu", "-c", "-o", "k.o" } },
		{ { "nvcc", "-optf=o3" }, { "nvcc", "k.cu" } },
		// A list with a file missing is left whole, as nvcc fails.
		{ { "nvcc", "-optf", "o1,gone", "k.cu" },
		    { "nvcc", "-optf", "o1,gone", "k.cu" } },
		{ { "nvcc", "@o1", "-optf" }, { "nvcc", "@o1", "-optf" } },
	};

	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(expand(cases[i].args), cases[i].want);
	}
}

// A command whose sources are all in a response file gets its entries,
// with the file's words in place; the file is read in the compiler's view.
TEST_F(ResponseFiles, EntriesHoldTheWords)
{
	put("args.rsp", "-c a.c -o a.o");
	string_list_ptr argv = make_list({ "cc", "-O2", "@args.rsp" });
	string_list_ptr envp = make_list({ "PWD=" + scratch });
	char *directory = nullptr, *output = nullptr;
	string_list *files = nullptr, *arguments = nullptr;

	ASSERT_TRUE(recognize_all_command(argv.get(), 0, envp.get(), &cwd,
	    &directory, &files, &output, &arguments));
	malloc_ptr<char> dir_owner(directory), output_owner(output);
	string_list_ptr files_owner(files), arguments_owner(arguments);
	EXPECT_EQ(directory, scratch);
	EXPECT_STREQ(output, "a.o");
	ASSERT_EQ(cJSON_GetArraySize(files), 1);
	EXPECT_EQ(cJSON_GetStringValue(cJSON_GetArrayItem(files, 0)),
	    scratch + "/a.c");
	string_list_ptr want = make_list({ "cc", "-O2", "-c", "a.c", "-o",
	    "a.o" });
	EXPECT_TRUE(cJSON_Compare(arguments, want.get(), true));
	EXPECT_EQ(fake.opens, (std::vector<std::string>{ scratch +
	    "/args.rsp" }));
}

}  // namespace
