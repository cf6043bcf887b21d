// The "command" form of an entry: quoting only where a shell needs it, and
// read back by real shells into the very words.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compdb/compdb.h"
#include "test-util.h"

namespace {

// Every byte a POSIX shell (or bash) treats specially somewhere in a word,
// and words that need nothing.
const struct {
	const char *word;
	const char *quoted;
} words[] = {
	{ "-O2", "-O2" },
	{ "a.c", "a.c" },
	{ "-DX=1", "-DX=1" },
	{ "-I/usr/include/x86_64-linux-gnu", "-I/usr/include/x86_64-linux-gnu" },
	{ "-Wl,-rpath,/a:/b", "-Wl,-rpath,/a:/b" },
	{ "@args.rsp", "@args.rsp" },
	{ "50%+", "50%+" },
	{ "", "''" },
	{ "a b", "'a b'" },
	{ "a\tb", "'a\tb'" },
	{ "a\nb", "'a\nb'" },
	{ "it's", "'it'\\''s'" },
	{ "'", "''\\'''" },
	{ "\"q\"", "'\"q\"'" },
	{ "a\\b", "'a\\b'" },
	{ "$HOME", "'$HOME'" },
	{ "`id`", "'`id`'" },
	{ "$(id)", "'$(id)'" },
	{ "a;b", "'a;b'" },
	{ "a&b", "'a&b'" },
	{ "a|b", "'a|b'" },
	{ "a<b>c", "'a<b>c'" },
	{ "(a)", "'(a)'" },
	{ "*.c", "'*.c'" },
	{ "a?", "'a?'" },
	{ "[ab]", "'[ab]'" },
	{ "{a,b}", "'{a,b}'" },
	{ "!x", "'!x'" },
	{ "a^b", "'a^b'" },
	{ "#x", "'#x'" },
	{ "a#x", "a#x" },
	{ "~root", "'~root'" },
	{ "a~b", "a~b" },
	{ "X=~", "'X=~'" },
	{ "-DP=/a:~/b", "'-DP=/a:~/b'" },
	{ "-DS=\"x y\"", "'-DS=\"x y\"'" },
	{ "\x1b[0m", "'\x1b[0m'" },
	{ "caf\xc3\xa9.c", "caf\xc3\xa9.c" },
	{ "\xe6\x97\xa5\xe6\x9c\xac.c", "\xe6\x97\xa5\xe6\x9c\xac.c" },
};

TEST(CommandTest, QuotesOnlyWhereAShellNeedsIt)
{
	for (const auto &w : words) {
		SCOPED_TRACE(w.word);
		std::string out;

		append_shell_word(&out, w.word, false);
		EXPECT_EQ(out, w.quoted);
	}
}

// The first word is the program: a "=" there would make it an assignment.
TEST(CommandTest, FirstWordWithAnEqualsSignIsQuoted)
{
	EXPECT_EQ(shell_command(make_list({ "cc", "-DX=1", "a.c" }).get()),
	    "cc -DX=1 a.c");
	EXPECT_EQ(shell_command(make_list({ "X=1", "-DX=1" }).get()),
	    "'X=1' -DX=1");
	EXPECT_EQ(shell_command(make_list({ "/usr/bin/c++" }).get()),
	    "/usr/bin/c++");
	EXPECT_EQ(shell_command(make_list({}).get()), "");
}

// What shell reads back from the command line: its words, one per line of
// NUL-ended strings.
std::vector<std::string>
read_back(const char *shell, const std::string &command)
{
	std::vector<std::string> got;
	int fds[2];

	if (pipe(fds) != 0)
		return got;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		close(fds[0]);
		close(fds[1]);
		execlp(shell, shell, "-c", command.c_str(), (char *)nullptr);
		_exit(127);
	}
	close(fds[1]);
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		text.append(buf, (size_t)n);
	close(fds[0]);
	waitpid(pid, nullptr, 0);
	for (size_t at = 0; at < text.size();) {
		size_t nul = text.find('\0', at);
		if (nul == std::string::npos)
			break;
		got.push_back(text.substr(at, nul - at));
		at = nul + 1;
	}
	return got;
}

TEST(CommandTest, ShellsReadTheWordsBack)
{
	std::vector<std::string> argv = { "printf", "%s\\0" };
	std::vector<std::string> want;

	for (const auto &w : words) {
		argv.push_back(w.word);
		want.push_back(w.word);
	}
	std::string command = shell_command(make_list(argv).get());
	for (const char *shell : { "sh", "bash" }) {
		SCOPED_TRACE(shell);
		EXPECT_EQ(read_back(shell, command), want) << command;
	}
}

}  // namespace
