// Response files: a compiler's arguments kept in files (@FILE, and nvcc's
// --options-file FILE), read while the compiler starts, when they exist,
// and written into its entry in their place: a build tool may delete them
// once the compile has ended, and the entry must still say everything.
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compdb/compdb.h"
#include "tracer/platform.h"

// Response files one command may name, nested ones included.  GCC gives up
// after 2000; a build that names more keeps the rest as they stand.
#define RESPONSE_FILES_MAX 256

struct expansion {
	const char *directory;	// where relative names start
	const proc_cwd_info *cwd;	// whose view the files are read in
	bool nvcc;
	size_t left;		// bytes that may still be read
	int files;		// files that may still be read
	// The files being read, outermost first: one that names itself, at
	// any depth, stays a literal word (GCC and clang fail on it).
	std::vector<std::pair<dev_t, ino_t>> chain;
	bool changed;
};

static bool
is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
	    c == '\r';
}

// The words of text as GCC reads a response file: white space separates
// them, quotes group, and a backslash takes the next character as it is,
// inside quotes too.  nvcc knows no single quotes.  An empty word ("") is
// dropped, as clang does (GCC fails on it).
static void
split_words(std::string_view text, bool single_quotes,
    std::vector<std::string> *words)
{
	bool squote = false, dquote = false, escaped = false;
	std::string word;

	for (char c : text) {
		if (!squote && !dquote && !escaped && is_space(c)) {
			if (!word.empty())
				words->push_back(std::move(word));
			word.clear();
		} else if (escaped) {
			word += c;
			escaped = false;
		} else if (c == '\\') {
			escaped = true;
		} else if (squote) {
			if (c == '\'')
				squote = false;
			else
				word += c;
		} else if (dquote) {
			if (c == '"')
				dquote = false;
			else
				word += c;
		} else if (c == '\'' && single_quotes) {
			squote = true;
		} else if (c == '"') {
			dquote = true;
		} else {
			word += c;
		}
	}
	if (!word.empty())
		words->push_back(std::move(word));
}

// The text of the response file name, up to its first NUL as GCC reads
// it, and its identity; false where it cannot or may not be read.
static bool
read_file(expansion *x, const char *name, std::string *text, dev_t *dev,
    ino_t *ino)
{
	std::string path = name[0] == '/' ? name :
	    std::string(x->directory) + "/" + name;
	struct stat sb;
	char buf[8192];
	ssize_t n;
	int fd;

	if (x->files == 0 || name[0] == '\0')
		return false;
	if ((fd = proc_open(x->cwd, path.c_str())) == -1)
		return false;
	// Nothing but a regular file: a FIFO or a device could make the
	// tool wait, with the build stopped.
	if (fstat(fd, &sb) == -1 || !S_ISREG(sb.st_mode)) {
		close(fd);
		return false;
	}
	x->files--;
	text->clear();
	while ((n = read(fd, buf, sizeof(buf))) > 0 &&
	    text->size() <= x->left)
		text->append(buf, (size_t)n);
	close(fd);
	if (n == -1 || text->size() > x->left)
		return false;
	x->left -= text->size();
	text->resize(strnlen(text->data(), text->size()));
	*dev = sb.st_dev;
	*ino = sb.st_ino;
	return true;
}

static void expand_list(expansion *x, const std::vector<std::string> &words,
    string_list *out);

// Appends the words of response file name to out; false, with out as it
// was, where it cannot be read or names itself.
static bool
expand_file(expansion *x, const char *name, string_list *out)
{
	std::vector<std::string> words;
	std::string text;
	dev_t dev;
	ino_t ino;

	if (!read_file(x, name, &text, &dev, &ino))
		return false;
	if (std::find(x->chain.begin(), x->chain.end(),
	    std::make_pair(dev, ino)) != x->chain.end())
		return false;
	split_words(text, !x->nvcc, &words);
	x->chain.emplace_back(dev, ino);
	expand_list(x, words, out);
	x->chain.pop_back();
	x->changed = true;
	return true;
}

// nvcc's option that names files of options, and how many words it takes
// (its value joined by "=", or the next word); 0 for any other word.
static int
options_file(const std::vector<std::string> &words, size_t i,
    std::string *value)
{
	std::string_view w = words[i];

	for (std::string_view name : { "-optf", "--options-file" }) {
		if (w == name && i + 1 < words.size()) {
			*value = words[i + 1];
			return 2;
		}
		if (w.starts_with(name) && w.size() > name.size() &&
		    w[name.size()] == '=') {
			*value = w.substr(name.size() + 1);
			return 1;
		}
	}
	return 0;
}

static void
add_word(string_list *out, const std::string &word)
{
	cJSON_AddItemToArray(out, cJSON_CreateString(word.c_str()));
}

// Appends words to out, each response file they name replaced by its
// words; one that cannot be read stays as it stands, as the drivers keep
// it.
static void
expand_list(expansion *x, const std::vector<std::string> &words,
    string_list *out)
{
	for (size_t i = 0; i < words.size(); i++) {
		const std::string &w = words[i];
		std::string value;
		int taken;

		if (!x->nvcc) {
			if (w.size() < 2 || w[0] != '@' ||
			    !expand_file(x, w.c_str() + 1, out))
				add_word(out, w);
			continue;
		}
		// nvcc: a list of files, separated by commas, read whole or
		// not at all.
		if ((taken = options_file(words, i, &value)) == 0) {
			add_word(out, w);
			continue;
		}
		string_list_ptr read(cJSON_CreateArray());
		bool all = read != nullptr;
		for (size_t at = 0; all && at <= value.size();) {
			size_t comma = std::min(value.find(',', at),
			    value.size());
			std::string name = value.substr(at, comma - at);
			all = expand_file(x, name.c_str(), read.get());
			at = comma + 1;
		}
		if (all) {
			cJSON *item;
			while ((item = cJSON_DetachItemFromArray(read.get(),
			    0)) != nullptr)
				cJSON_AddItemToArray(out, item);
		} else {
			for (int k = 0; k < taken; k++)
				add_word(out, words[i + k]);
		}
		i += taken - 1;
	}
}

bool
names_response_file(const char *const *args, int n)
{
	bool nvcc = arg_style_of(args[0]) == ARGS_NVCC;

	for (int i = 1; i < n; i++) {
		std::string_view arg = args[i];
		if (nvcc ? arg.starts_with("-optf") ||
		    arg.starts_with("--options-file") : arg.size() > 1 &&
		    arg[0] == '@')
			return true;
	}
	return false;
}

string_list *
expand_response_files(const char *const *args, int n, int first,
    const char *directory, const proc_cwd_info *cwd)
{
	expansion x = { directory, cwd, arg_style_of(args[first]) == ARGS_NVCC,
	    proc_exec_limits()->total_max, RESPONSE_FILES_MAX, {}, false };
	std::vector<std::string> rest;

	// Where the kernel cannot say where the compiler runs, nor what
	// rights it has, nothing is read for it.
	if (cwd == nullptr)
		return nullptr;
	string_list_ptr out(cJSON_CreateArray());
	if (out == nullptr)
		return nullptr;
	for (int i = 0; i <= first; i++)
		add_word(out.get(), args[i]);
	for (int i = first + 1; i < n; i++)
		rest.push_back(args[i]);
	expand_list(&x, rest, out.get());
	if (!x.changed || cJSON_GetArraySize(out.get()) < first + 1)
		return nullptr;
	return out.release();
}
