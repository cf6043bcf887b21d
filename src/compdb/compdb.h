// The compilation database: recognition of compile commands in the argument
// and environment vectors of an execve, and the file they are written to.
#ifndef CCTRACE_COMPDB_COMPDB_H
#define CCTRACE_COMPDB_COMPDB_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compdb/string_list.h"

struct tracer_info;
struct traced_proc;
struct traced_thread;
struct lwp_info;
struct proc_cwd_info;

#define DB_FILE_NAME "compile_commands.json"

// What the command line asks of the database and of recognition; set once by
// the driver before the build starts.
struct run_options {
	const char *output = DB_FILE_NAME;	// -o: the database's file
	bool append = false;		// -a: keep the entries already there
	bool all = false;		// --all: every compile a language server needs
	std::vector<const char *> compilers;	// --compiler: more base names
	// --include, --exclude: directories, absolute and normal (each one's
	// real path too, where it differs).
	std::vector<std::string> include;
	std::vector<std::string> exclude;
};
extern run_options options;

// One recognised compile command, itself malloc'd; it owns every member.
struct compile_entry {
	char *directory;
	char *file;
	string_list *arguments;
};

// Entries begun so far; decides whether an entry needs a separator.
extern uint32_t entry_count;
// The error number of the first write to the file that failed, or 0.
extern int db_error;

// Before the build starts: decides where the database goes (the file, or
// the file that a symbolic link there points to now) and checks that it can
// be written there, without truncating it; with -a, reads the entries it
// holds.  Ends the tool with status 1 where it cannot.  info->out becomes
// the stream of the entries, a copy the build cannot reach.
void db_prepare(tracer_info *info);
// At the command's first stop: truncates the file and writes the opening of
// the array, and with -a the entries kept from the file.
void db_open_array(tracer_info *info);
// Writes one entry and flushes it.  output, where given, is the file the
// command names as its output.  own_view says whether the tool finds file by
// that name itself (not where the compiler ran in a root or mount namespace
// of its own), so that its existence can be checked again at the end.
void db_append_entry(tracer_info *info, const char *directory,
    const char *file, const string_list *arguments,
    const char *output = nullptr, bool own_view = true);
void db_close_array(tracer_info *info);
// Closes the file once the build has ended.  It is written again, under
// the name decided at start, where the build removed, replaced or changed
// it, and where -a or --all leave entries out.  0, or -1 once a warning has
// said that the database could not be written.
int db_finish(tracer_info *info);

void compile_patterns(void);

// path made free of "." and ".." and of repeated and trailing slashes, by
// its text alone; relative paths are taken from "/".
std::string normal_path(std::string_view path);
// Adds dir, relative to the directory cctrace started in, to dirs (the
// include or exclude list); -1 with errno.
int add_source_filter(std::vector<std::string> *dirs, const char *dir);
// Whether the entry of file (relative to directory) passes --include and
// --exclude.
bool source_wanted(const char *directory, const char *file);

// The arguments as one command line that a POSIX shell splits back into
// them, quoting a word only where the shell would not take it as it is.
std::string shell_command(const string_list *arguments);
// Appends word, quoted where needed; first: the command's first word.
void append_shell_word(std::string *out, std::string_view word, bool first);

// Whether program, item 0 of an argument vector, names a compiler.
bool is_compiler(const char *program);

// What the names of --all make of a program, item 0 of an argument vector
// (compilers.cc).  A multicall program is a compiler when its first
// argument says so (zig cc).
enum program_kind {
	PROGRAM_OTHER, PROGRAM_COMPILER, PROGRAM_WRAPPER, PROGRAM_MULTICALL
};
program_kind program_kind_of(const char *program);
// The index of the compiler in a command that starts with argv0, argv1
// (either may be nullptr): 0, 1 after a wrapper, -1 if it runs none.
int compiler_index(const char *argv0, const char *argv1);
// How a compiler, by its name, reads its arguments: as GCC does, or as
// nvcc does.
enum arg_style { ARGS_GCC, ARGS_NVCC };
arg_style arg_style_of(const char *compiler);

// What a compiler's arguments args[0] (the compiler) to args[n - 1] ask for,
// as --all reads them.
struct compile_args {
	bool compiles;		// false: it only preprocesses or lists headers
	std::vector<int> sources;	// the indices of the sources, where
				// they name regular files
	const char *output;	// the last -o's value, or nullptr
};
void read_compile_args(const char *const *args, int n, compile_args *out);

// Whether the arguments args[1] to args[n - 1] of compiler args[0] name a
// response file (respfile.cc).
bool names_response_file(const char *const *args, int n);
// The argument vector args[0] to args[n - 1], whose compiler is its item
// first, with the words of each response file that the compiler's
// arguments name in place of the words that name it, read as the compiler
// reads them: relative names from directory, in the view and with the
// rights of the process whose working directory proc_cwd gave as cwd.
// nullptr where none could be read; then args stand.
string_list *expand_response_files(const char *const *args, int n,
    int first, const char *directory, const proc_cwd_info *cwd);

// Decides whether argv/envp start a compiler on a source file, in the
// working directory cwd as the kernel reports it (nullptr where it cannot
// say).  On success returns true with *directory and *file malloc'd for the
// caller.
bool recognize_compile_command(const string_list *argv,
    const string_list *envp, const proc_cwd_info *cwd, char **directory,
    char **file);

// --all: the compile command that argv starts from its item first, the
// compiler, on, in the working directory cwd (nullptr where the kernel
// cannot say).  On success returns true with *directory, *files (the path
// of each source, in order), *output (nullptr unless the command has one
// source and names its output) and *arguments (argv with its response
// files read, or nullptr where it names none that could be read) made for
// the caller.
bool recognize_all_command(const string_list *argv, int first,
    const string_list *envp, const proc_cwd_info *cwd, char **directory,
    string_list **files, char **output, string_list **arguments);

// --all: whether path, the program an exec of the process whose working
// directory proc_cwd gave as cwd runs, as it names it, is one that
// --compiler names by a path.
bool is_compiler_path(const proc_cwd_info *cwd, const char *path);
// Whether --compiler names by a path a program of base name base (any,
// where base is nullptr): only then can is_compiler_path say yes.
bool may_be_compiler_path(const char *base);

// Recognises and, for a compile command, appends its entry at once.
void record_compile_command(tracer_info *info, const string_list *argv,
    const string_list *envp, const proc_cwd_info *cwd);

void free_compile_entry(compile_entry *entry);

// A system-call entry stop of thread (== info->curthread).
void enter_syscall(tracer_info *info, traced_thread *thread,
    const lwp_info *lwpinfo);
// The end of the exec thread entered, or of the system call that it entered
// instead, or of an exec that came without an entry stop: writes the
// entries of a compile command whose exec succeeded.
void exec_ended(tracer_info *info, traced_thread *thread, bool succeeded);
// Frees what thread holds of the exec it entered.
void forget_exec(traced_thread *thread);

// Writes the entries of the started command proc, stopped after its exec of
// argv with the environment envp, if it is a compile command.
void capture_command(tracer_info *info, traced_proc *proc,
    char *const argv[], char *const envp[]);

// After a run without --all: one line that tells how many runs of programs
// that only --all takes for compilers went unexamined, if there were any.
void notice_unexamined(void);

#endif
